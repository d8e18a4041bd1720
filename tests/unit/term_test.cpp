/*
 * Exercises the terminal helpers on real descriptors: a pseudo-terminal where a terminal is
 * needed, /dev/null where one must be refused. Raw mode, the resize watch and the stdout
 * redirection change state that outlives a function call and undo it when their object is
 * destroyed. The tests therefore hold them in inner blocks, and what follows a block relies on the
 * old state being back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "harness/fixtures.h"
#include "support/fs.h"
#include "support/term.h"

namespace vesk::term {
namespace {

// The slave can be opened only after grantpt and unlockpt. If a step fails, slave stays invalid,
// which is why tests assert slave.valid() before using it. O_NOCTTY keeps the pair from becoming
// the controlling terminal of the test process.
struct Pty {
  fs::Fd master, slave;
  Pty() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    slave.reset(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  }
};

bool sameMode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

TEST(RawMode, RestoresTheTerminalOnEveryWayOut) {
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  struct termios before, during, after;
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &before), 0);
  {
    auto raw = RawMode::enter(pty.slave.get());
    ASSERT_TRUE(raw.ok()) << raw.error().message();
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u);
    // Entering again while raw is still alive must fail, even on the same terminal.
    auto second = RawMode::enter(pty.slave.get());
    EXPECT_FALSE(second.ok());
  }
  ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
  EXPECT_TRUE(sameMode(before, after));

  // A process ended by a signal while raw leaves the terminal as it found it.
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Death by a signal runs no destructors, so here the restoring cannot come from raw leaving
    // its scope. Exit code 2 means raw mode was not entered and 3 that the signal did not kill the
    // child; both fail the WIFSIGNALED check.
    if (child == 0) {
      auto raw = RawMode::enter(pty.slave.get());
      if (!raw.ok()) ::_exit(2);
      ::raise(sig);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ASSERT_EQ(::tcgetattr(pty.slave.get(), &after), 0);
    EXPECT_TRUE(sameMode(before, after)) << sig;
  }

  fs::Fd file(::open("/dev/null", O_RDONLY));
  auto not_a_terminal = RawMode::enter(file.get());
  EXPECT_FALSE(not_a_terminal.ok());
}

TEST(ResizeSignal, TurnsSIGWINCHIntoReadableInput) {
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &old), 0);
  {
    auto watch = ResizeSignal::watch();
    ASSERT_TRUE(watch.ok()) << watch.error().message();
    pollfd p{(*watch)->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    // Three signals arrive before anything is read, and a single drain() must use up all the
    // pending input, or the last poll would still report some.
    for (int i = 0; i < 3; ++i) ::raise(SIGWINCH);
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
    (*watch)->drain();
    EXPECT_EQ(::poll(&p, 1, 0), 0);
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGWINCH, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, old.sa_handler);

  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  struct winsize ws {};
  ws.ws_row = 33;
  ws.ws_col = 101;
  ASSERT_EQ(::ioctl(pty.slave.get(), TIOCSWINSZ, &ws), 0);
  auto size = window_size(pty.slave.get());
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->rows, 33u);
  EXPECT_EQ(size->cols, 101u);
  fs::Fd file(::open("/dev/null", O_RDONLY));
  EXPECT_FALSE(window_size(file.get()).has_value());
}

// Standard output moved onto fd until destruction.
class StdoutOn {
 public:
  explicit StdoutOn(int fd) : saved_(::dup(STDOUT_FILENO)) {
    // Text already buffered belongs to the old destination, so it is flushed before dup2 switches
    // the descriptor.
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  ~StdoutOn() {
    // Flushing first sends text buffered during the redirection to fd. saved_ is still open here,
    // since members are destroyed after this body.
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
  }

 private:
  fs::Fd saved_;
};

TEST(Colour, OnlyOnATerminalThatWantsIt) {
  using Var = std::optional<std::string>;
  struct Case {
    Var no_colour, term;
    Colour want;
    bool redraws;  // NO_COLOR is about colour only
  } cases[] = {
      {std::nullopt, Var("xterm-256color"), Colour::On, true},
      {std::nullopt, std::nullopt, Colour::On, true},
      {Var(""), Var("xterm"), Colour::On, true},  // empty counts as unset
      {Var("1"), Var("xterm"), Colour::Off, true},
      {Var("0"), Var("xterm"), Colour::Off, true},  // any non-empty value
      {std::nullopt, Var("dumb"), Colour::Off, false},
      {std::nullopt, Var("dumb-ish"), Colour::On, true},
  };
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  fs::Fd null_out(::open("/dev/null", O_WRONLY));
  for (const auto& c : cases) {
    testing::ScopedEnv env({{"NO_COLOR", c.no_colour}, {"TERM", c.term}});
    // Results are kept outside the blocks so that the assertions run, and print any failure, with
    // the real standard output back in place.
    Colour on_terminal, on_file;
    {
      StdoutOn redirect(pty.slave.get());
      on_terminal = stdout_colour();
    }
    {
      StdoutOn redirect(null_out.get());
      on_file = stdout_colour();
    }
    EXPECT_EQ(on_terminal, c.want) << c.no_colour.value_or("(unset)") << " " << c.term.value_or("(unset)");
    EXPECT_EQ(on_file, Colour::Off);
    // Asked with no redirection active, so the expected answer follows TERM alone: NO_COLOR=1 with
    // xterm still redraws, dumb does not.
    EXPECT_EQ(terminal_redraws(), c.redraws);
  }
  EXPECT_EQ(paint("\u2713", 32, Colour::On), "\x1b[32m\u2713\x1b[0m");
  EXPECT_EQ(paint("\u2713", 32, Colour::Off), "\u2713");
}

}  // namespace
}  // namespace vesk::term
