#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/fs.h"

extern char** environ;

namespace vesk::proc {
namespace {

struct Pipe {
  fs::Fd read, write;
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

Result<Outcome> run(const std::vector<std::string>& argv, const Options& opt) {
  if (argv.empty()) return Error("no program to run");
  // Our buffered output must come before anything the child writes.
  std::fflush(nullptr);
  std::string program = find_program(argv[0]);
  if (program.empty()) return Error("exec: " + argv[0] + ": executable file not found in $PATH", ENOENT);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (opt.env) {
    for (const auto& e : *opt.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Pipe in, out, err, exec_status;
  if (opt.input == Input::Text)
    if (auto s = make_pipe(in); !s) return s.error();
  auto piped = [](Output o) { return o == Output::Capture || o == Output::Stream; };
  if (piped(opt.out))
    if (auto s = make_pipe(out); !s) return s.error();
  if (piped(opt.err))
    if (auto s = make_pipe(err); !s) return s.error();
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
                : opt.input == Input::Text ? in.read.get()
                                           : STDIN_FILENO;
    int out_fd = target(opt.out, out, STDOUT_FILENO);
    int err_fd = target(opt.err, err, STDERR_FILENO);
    // Duplicate the sources above 2 first so the dup2s below cannot clobber them.
    int in_src = ::fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
    int out_src = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
    int err_src = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
    ::dup2(in_src, STDIN_FILENO);
    ::dup2(out_src, STDOUT_FILENO);
    ::dup2(err_src, STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_status.write.get(), &e, sizeof e);
      ::_exit(127);
    }
    if (opt.env) {
      ::execve(program.c_str(), args.data(), envp.data());
    } else {
      ::execv(program.c_str(), args.data());
    }
    int e = errno;
    (void)!::write(exec_status.write.get(), &e, sizeof e);
    ::_exit(127);
  }

  in.read.reset();
  out.write.reset();
  err.write.reset();
  exec_status.write.reset();

  Outcome outcome;
  std::string_view pending = opt.input_text;
  if (opt.input == Input::Text && pending.empty()) in.write.reset();
  if (in.write.valid()) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);

  while (out.read.valid() || err.read.valid() || in.write.valid()) {
    pollfd fds[3];
    int n = 0;
    if (out.read.valid()) fds[n++] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[n++] = {err.read.get(), POLLIN, 0};
    if (in.write.valid()) fds[n++] = {in.write.get(), POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (in.write.valid() && fds[k].fd == in.write.get()) {
        ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.write.reset();
        continue;
      }
      bool is_out = out.read.valid() && fds[k].fd == out.read.get();
      fs::Fd& src = is_out ? out.read : err.read;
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

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sys_error("wait", "", errno);
  }
  int child_errno = 0;
  if (::read(exec_status.read.get(), &child_errno, sizeof child_errno) == sizeof child_errno)
    return Error("fork/exec " + program + ": " + errno_text(child_errno), child_errno);
  if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exit_code = 128 + WTERMSIG(status);
  }
  return outcome;
}

}  // namespace vesk::proc
