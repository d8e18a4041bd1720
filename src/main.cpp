#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

// A closed standard descriptor would be taken by the next socket or file
// the program opens, and a prompt would then read from (or output go to)
// a database connection. Closed input is ended input: /dev/null.
void openClosedStandardFds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got < 0) _exit(127);
    if (got != fd) {
      // Only when a lower descriptor was open meanwhile; keep fd itself.
      if (dup2(got, fd) < 0) _exit(127);
      close(got);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  openClosedStandardFds();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  vesk::Status st = vesk::cli::Execute(args);
  if (st.ok()) return finishOutput(0);
  // The dispatcher has already printed the error.
  if (int code = st.error().silent_exit_code(); code != 0) return finishOutput(code);
  return finishOutput(st.error().exit_code());
}
