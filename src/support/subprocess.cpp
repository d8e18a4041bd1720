#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "support/fs.h"

extern char** environ;

namespace vesk::proc {
namespace {

struct Pipe {
  fs::Fd read, write;
};

volatile sig_atomic_t g_interrupt = 0;

extern "C" void recordInterrupt(int sig) { g_interrupt = sig; }

// While a child runs, the signals a terminal sends to its whole foreground
// group (Ctrl-C, Ctrl-\) are left to the child: here they are only noted,
// so its clean-up output is still read and its exit awaited. SIGPIPE is
// ignored too, so a child that stops reading its input cannot end us.
class SignalGuard {
 public:
  SignalGuard() {
    g_interrupt = 0;
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kInterrupts) sigaddset(&block, sig);
    // Blocked across the fork, so neither side misses or mishandles one.
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask_);
    struct sigaction record {};
    record.sa_handler = recordInterrupt;
    sigemptyset(&record.sa_mask);
    for (size_t i = 0; i < std::size(kInterrupts); ++i) {
      ::sigaction(kInterrupts[i], nullptr, &saved_[i]);
      // A signal we were started ignoring (a background job) stays ignored.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kInterrupts[i], &record, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &saved_pipe_);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kInterrupts); ++i) ::sigaction(kInterrupts[i], &saved_[i], nullptr);
    ::sigaction(SIGPIPE, &saved_pipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // In the parent, once the child exists: noted signals may arrive.
  void unblock() const { ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  // In the child before exec (async-signal-safe calls only): the
  // dispositions and mask from before the guard, SIGPIPE at its default.
  void restoreInChild() const {
    for (size_t i = 0; i < std::size(kInterrupts); ++i) ::sigaction(kInterrupts[i], &saved_[i], nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  int received() const { return g_interrupt; }

 private:
  static constexpr int kInterrupts[] = {SIGINT, SIGQUIT};
  struct sigaction saved_[std::size(kInterrupts)] {};
  struct sigaction saved_pipe_ {};
  sigset_t saved_mask_{};
};

// A started child and our ends of its pipes.
struct Child {
  pid_t pid = -1;
  std::string program;
  Pipe in, out, err;
  fs::Fd exec_status;  // read end: the child's errno when exec failed, else EOF
};

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe(fds) != 0) return sys_error("pipe", "", errno);
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return {};
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    i = j + 1;
  }
  return "";
}

namespace {

// Starts the child with its standard streams wired as options say.
Result<Child> spawn(const std::vector<std::string>& argv, const Options& opt, const SignalGuard& guard) {
  Child child;
  child.program = find_program(argv[0]);
  if (child.program.empty()) return Error("exec: " + argv[0] + ": executable file not found in $PATH", ENOENT);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opt.env) {
    for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Pipe exec_status;
  if (opt.input == Input::Text)
    if (auto s = make_pipe(child.in); !s) return s.error();
  auto piped = [](Output o) { return o == Output::Capture || o == Output::Stream; };
  if (piped(opt.out))
    if (auto s = make_pipe(child.out); !s) return s.error();
  if (piped(opt.err))
    if (auto s = make_pipe(child.err); !s) return s.error();
  if (auto s = make_pipe(exec_status); !s) return s.error();

  fs::Fd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!dev_null.valid()) return sys_error("open", "/dev/null", errno);

  pid_t pid = ::fork();
  if (pid < 0) return sys_error("fork", "", errno);
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    auto target = [&](Output mode, Pipe& p, int self) -> int {
      switch (mode) {
        case Output::Capture:
        case Output::Stream: return p.write.get();
        case Output::Null: return dev_null.get();
        case Output::ToStdout: return STDOUT_FILENO;
        case Output::ToStderr: return STDERR_FILENO;
        case Output::Inherit: return self;
      }
      return self;
    };
    int in_fd = opt.input == Input::Null ? dev_null.get()
                : opt.input == Input::Text ? child.in.read.get()
                                           : STDIN_FILENO;
    int out_fd = target(opt.out, child.out, STDOUT_FILENO);
    int err_fd = target(opt.err, child.err, STDERR_FILENO);
    // Duplicate the sources above 2 first so the dup2s below cannot clobber them.
    int in_src = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
    int out_src = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    int err_src = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(in_src, STDIN_FILENO);
    ::dup2(out_src, STDOUT_FILENO);
    ::dup2(err_src, STDERR_FILENO);
    guard.restoreInChild();
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_status.write.get(), &e, sizeof e);
      ::_exit(127);
    }
    if (opt.env) {
      ::execve(child.program.c_str(), args.data(), envp.data());
    } else {
      ::execv(child.program.c_str(), args.data());
    }
    int e = errno;
    (void)!::write(exec_status.write.get(), &e, sizeof e);
    ::_exit(127);
  }

  child.pid = pid;
  child.in.read.reset();
  child.out.write.reset();
  child.err.write.reset();
  child.exec_status = std::move(exec_status.read);
  return child;
}

// Feeds the input and drains both outputs until the child closes them.
void pump(Child& child, const Options& opt, Outcome& outcome) {
  std::string_view pending = opt.input_text;
  fs::Fd& in = child.in.write;
  if (opt.input == Input::Text && pending.empty()) in.reset();
  if (in.valid()) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);

  while (child.out.read.valid() || child.err.read.valid() || in.valid()) {
    pollfd fds[3];
    int n = 0;
    if (child.out.read.valid()) fds[n++] = {child.out.read.get(), POLLIN, 0};
    if (child.err.read.valid()) fds[n++] = {child.err.read.get(), POLLIN, 0};
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;  // a noted interrupt: keep draining
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (in.valid() && fds[k].fd == in.get()) {
        ssize_t w = ::write(in.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.reset();
        continue;
      }
      bool is_out = child.out.read.valid() && fds[k].fd == child.out.read.get();
      fs::Fd& src = is_out ? child.out.read : child.err.read;
      char buf[65536];
      ssize_t r = ::read(src.get(), buf, sizeof buf);
      if (r > 0) {
        Output mode = is_out ? opt.out : opt.err;
        const auto& sink = is_out ? opt.on_out : opt.on_err;
        if (mode == Output::Stream && sink) {
          sink(std::string_view(buf, static_cast<size_t>(r)));
        } else {
          (is_out ? outcome.out : outcome.err).append(buf, static_cast<size_t>(r));
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  in.reset();
}

// Waits for the child and records how it ended.
Status reap(Child& child, Outcome& outcome) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return sys_error("wait", "", errno);
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(child.exec_status.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_errno)
    return Error("fork/exec " + child.program + ": " + errno_text(child_errno), child_errno);
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.term_signal = WTERMSIG(status);
    outcome.exit_code = 128 + outcome.term_signal;
  }
  return {};
}

}  // namespace

Result<Outcome> run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty()) return Error("no program to run");
  // Our buffered output must come before anything the child writes.
  std::fflush(nullptr);
  SignalGuard guard;
  auto child = spawn(argv, opt, guard);
  if (!child.ok()) return child.error();
  guard.unblock();
  Outcome outcome;
  pump(*child, opt, outcome);
  if (Status st = reap(*child, outcome); !st) return st.error();
  outcome.interrupt = guard.received();
  return outcome;
}

}  // namespace vesk::proc
