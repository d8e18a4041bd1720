#pragma once
// Runs the built vesk binary as a whole process against a temporary home,
// with a cleaned environment.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "harness/fixtures.h"

namespace vesk::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  int term_signal = 0;  // the signal that ended the run, 0 when it exited
};

// A sandbox: HOME is <tmp>/home, VESK_HOME unset (so the home is
// ~/.config/vesk) unless set through env, PATH kept, nothing else inherited.
class Sandbox {
 public:
  Sandbox();
  const std::string& root() const { return dir_.path(); }
  std::string home() const { return dir_.path() + "/home"; }
  std::string vesk_home() const { return home() + "/.config/vesk"; }

  // Extra or overriding environment entries; an empty value unsets.
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: the sandbox root
  // A command vesk runs under (its words come before vesk's); empty: none.
  std::vector<std::string> launcher;

  RunResult run(const std::vector<std::string>& args, const std::string& stdin_text = "") const;
  // With standard output and error on a terminal (merged, as it shows
  // them, line ends as "\r\n") and standard input empty.
  RunResult run_on_terminal(const std::vector<std::string>& args) const;
  // Starts vesk without waiting, its standard streams on /dev/null; the
  // caller waits for (or kills) the returned process.
  pid_t start(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> environment() const;
  std::vector<std::string> command(const std::vector<std::string>& args) const;

  TempDir dir_;
};


}  // namespace vesk::testing
