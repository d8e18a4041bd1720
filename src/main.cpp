#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/error.h"
#include "support/term.h"

namespace {

// Output that never arrived is a failure: a full disk or a closed pipe
// must not end the run with status 0. Writes fail with EPIPE instead of
// killing the process, so the reason can be told.
int finishOutput(int status) {
  int err = vesk::term::stdout_write_error();
  if (err == 0) return status;
  std::fprintf(stderr, "writing standard output: %s\n", vesk::errno_text(err).c_str());
  return status != 0 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::Status st = vesk::cli::Execute(args);
  if (st.ok()) return finishOutput(0);
  if (int code = st.error().silent_exit_code(); code != 0) return finishOutput(code);
  int status = finishOutput(st.error().exit_code());
  std::fprintf(stderr, "%s\n", st.error().message().c_str());
  return status;
}
