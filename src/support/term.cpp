/*
 * Answers questions about the terminal, flushes standard output and reads standard input, and
 * keeps two process-wide terminal states behind guard objects. The guards hold no data themselves:
 * RawMode works on raw_fd, raw_saved and raw_old_actions, ResizeSignal on winch_pipe and
 * winch_old_action, so a second guard of the same kind is refused while the first lives. What a
 * signal handler reads is set before that handler is installed, and each destructor puts back the
 * handlers its factory replaced.
 */
#include "support/term.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iterator>

namespace vesk::term {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool terminal_redraws() {
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to redraw.
  return !(term && std::string_view(term) == "dumb");
}

bool colour_allowed() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour && *no_colour) return false;
  return terminal_redraws();
}

Colour stdout_colour() { return stdout_is_terminal() && colour_allowed() ? Colour::On : Colour::Off; }

std::string paint(std::string_view text, int code, Colour colour) {
  if (colour == Colour::Off) return std::string(text);
  return "\x1b[" + std::to_string(code) + "m" + std::string(text) + "\x1b[0m";
}

namespace {
int first_stdout_error = 0;
}  // namespace

bool flush_stdout() {
  // A write that failed earlier leaves the stream's error flag set while this fflush succeeds;
  // errno then stays 0 and EIO stands in for the cause.
  errno = 0;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok && first_stdout_error == 0) first_stdout_error = errno != 0 ? errno : EIO;
  return ok;
}

int stdout_write_error() {
  // Output still in the buffer has to be tried first, or its loss would go unnoticed.
  flush_stdout();
  return first_stdout_error;
}

Result<std::string> read_line() {
  // Byte at a time so nothing past the line is consumed from the shared input.
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("read", "/dev/stdin", errno);
    }
    // A partial line is dropped: "yes" without a newline ends as the error.
    if (n == 0) return Error("EOF");
    line += c;
    if (c == '\n') return line;
  }
}

std::optional<WindowSize> window_size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return WindowSize{ws.ws_row, ws.ws_col};
}

namespace {

// Shared with the signal handlers, so plain globals.
int raw_fd = -1;
struct termios raw_saved;
constexpr int kEndingSignals[] = {SIGHUP, SIGTERM, SIGQUIT, SIGINT};
struct sigaction raw_old_actions[std::size(kEndingSignals)];

// Puts the saved mode back, then dies by the same signal so the parent sees the true cause. The
// raised signal is blocked while the handler runs and takes effect on return.
void restoreAndDie(int sig) {
  ::tcsetattr(raw_fd, TCSANOW, &raw_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int winch_pipe[2] = {-1, -1};
struct sigaction winch_old_action;

void onWinch(int) {
  // write() may change errno under the code the signal interrupted.
  const int saved_errno = errno;
  (void)!::write(winch_pipe[1], "w", 1);
  errno = saved_errno;
}

}  // namespace

Result<std::unique_ptr<RawMode>> RawMode::enter(int fd) {
  if (raw_fd >= 0) return Error("terminal already in raw mode");
  struct termios t;
  if (::tcgetattr(fd, &t) != 0) return Error("reading terminal mode: " + errno_text(errno), errno);
  raw_saved = t;
  // What cfmakeraw does, spelled out: it is not in POSIX.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // A read returns as soon as one byte is there, with no timeout.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  raw_fd = fd;
  struct sigaction act {};
  act.sa_handler = restoreAndDie;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &act, &raw_old_actions[i]);
    // A signal the program was started ignoring stays ignored.
    if (raw_old_actions[i].sa_handler == SIG_IGN) ::sigaction(kEndingSignals[i], &raw_old_actions[i], nullptr);
  }
  // The mode changes after the handlers are in place, so an ending signal cannot leave the
  // terminal raw.
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    const int err = errno;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &raw_old_actions[i], nullptr);
    }
    raw_fd = -1;
    return Error("setting terminal mode: " + errno_text(err), err);
  }
  return std::unique_ptr<RawMode>(new RawMode());
}

// The mode is restored while the handlers still stand, and raw_fd is cleared last because
// restoreAndDie uses it.
RawMode::~RawMode() {
  ::tcsetattr(raw_fd, TCSANOW, &raw_saved);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &raw_old_actions[i], nullptr);
  }
  raw_fd = -1;
}

Result<std::unique_ptr<ResizeSignal>> ResizeSignal::watch() {
  if (winch_pipe[0] >= 0) return Error("terminal size changes already watched");
  if (::pipe(winch_pipe) != 0) return Error("pipe: " + errno_text(errno), errno);
  for (int fd : winch_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A burst of signals must never block the handler or the drain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  struct sigaction act {};
  act.sa_handler = onWinch;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &act, &winch_old_action);
  return std::unique_ptr<ResizeSignal>(new ResizeSignal());
}

// The old handling returns before the pipe closes, so onWinch cannot write to a closed descriptor.
ResizeSignal::~ResizeSignal() {
  ::sigaction(SIGWINCH, &winch_old_action, nullptr);
  for (int& fd : winch_pipe) {
    ::close(fd);
    fd = -1;
  }
}

int ResizeSignal::fd() const { return winch_pipe[0]; }

void ResizeSignal::drain() {
  char buf[64];
  // The pipe does not block, so read() fails once it is empty and ends the loop.
  while (::read(winch_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace vesk::term
