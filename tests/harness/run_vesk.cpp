/*
 * Runs the built program as a child process inside a sandbox's own directories and environment.
 * The three ways to launch it share command() for the arguments, environment() for the variables,
 * and root() as working directory when cwd is empty. run() feeds text to standard input and
 * collects the result, run_on_terminal() gives the child a pseudo-terminal for its output, and
 * start() returns at once with the process id, leaving the wait to the caller.
 */
#include "harness/run_vesk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fs.h"
#include "support/subprocess.h"

extern char** environ;

namespace vesk::testing {

Sandbox::Sandbox() { (void)fs::mkdir_all(home(), 0755); }

// Built from nothing rather than inherited, so the caller's other variables don't reach the child.
// Entries of env are applied last and win over the defaults; an empty value removes the variable,
// so {"PATH", ""} drops PATH, and a variable can't be passed on as set but empty.
std::vector<std::string> Sandbox::environment() const {
  std::map<std::string, std::string> vars;
  vars["HOME"] = home();
  if (const char* p = std::getenv("PATH")) vars["PATH"] = p;
  vars["LANG"] = "C.UTF-8";
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::vector<std::string> Sandbox::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = launcher;
  argv.push_back(VESK_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_text) const {
  proc::Options opt;
  opt.env = environment();
  opt.cwd = cwd.empty() ? root() : cwd;
  opt.input = proc::Input::Text;
  opt.input_text = stdin_text;
  auto r = proc::run(command(args), opt);
  // Only a failed run throws; a non-zero exit code is handed back in the result.
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return {r->exit_code, r->out, r->err, r->term_signal};
}

RunResult Sandbox::run_on_terminal(const std::vector<std::string>& args) const {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  std::string slave_name = ::ptsname(master);
  std::vector<std::string> argv = command(args), envv = environment();
  std::vector<char*> cargv, cenv;
  // These arrays point into the strings of argv and envv, which must stay alive and unchanged
  // until the exec.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envv) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string dir = cwd.empty() ? root() : cwd;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setsid();
    // Opened after setsid() and without O_NOCTTY, so that on Linux it becomes the child's
    // controlling terminal. Input still comes from /dev/null and ends at once.
    int slave = ::open(slave_name.c_str(), O_RDWR);
    int null = ::open("/dev/null", O_RDONLY);
    if (slave < 0 || null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    // Set before execvp, which then searches the sandbox's PATH and not the test's.
    environ = cenv.data();  // execvpe is not everywhere
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  // Reading ends with EIO once the child and its descendants have closed
  // the terminal.
  RunResult r;
  char buf[4096];
  // Standard output and error share the terminal, so both land in r.out. Draining before waitpid
  // matters: a child blocked on a full terminal buffer would never exit.
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}
// All three standard streams go to /dev/null. A failed chdir or exec shows only as exit code 127
// when the caller reaps the process.
pid_t Sandbox::start(const std::vector<std::string>& args) const {
  // Everything the child needs is built before the fork.
  std::vector<std::string> vars = environment();
  // The launcher's first word is a path: nothing searches PATH here.
  std::vector<std::string> argv = command(args);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  for (auto& e : vars) cenv.push_back(e.data());
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  const std::string dir = cwd.empty() ? root() : cwd;
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}


}  // namespace vesk::testing
