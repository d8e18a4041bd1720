#include "harness/run_vesk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fs.h"
#include "support/subprocess.h"

namespace vesk::testing {

Sandbox::Sandbox() { (void)fs::mkdir_all(home(), 0755); }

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

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_text) const {
  proc::Options opt;
  opt.env = environment();
  opt.cwd = cwd.empty() ? root() : cwd;
  opt.input = proc::Input::Text;
  opt.input_text = stdin_text;
  std::vector<std::string> argv = {VESK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, opt);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return {r->exit_code, r->out, r->err, r->term_signal};
}

pid_t Sandbox::start(const std::vector<std::string>& args) const {
  // Everything the child needs is built before the fork.
  std::vector<std::string> vars = environment();
  std::vector<std::string> argv = {VESK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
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
