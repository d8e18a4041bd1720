#include "harness/run_vesk.h"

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

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& stdin_text) const {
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
  proc::Options opt;
  opt.env.emplace();
  for (const auto& [k, v] : vars) opt.env->push_back(k + "=" + v);
  opt.cwd = cwd.empty() ? root() : cwd;
  opt.input = proc::Input::Text;
  opt.input_text = stdin_text;
  std::vector<std::string> argv = {VESK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run(argv, opt);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return {r->exit_code, r->out, r->err, r->term_signal};
}


}  // namespace vesk::testing
