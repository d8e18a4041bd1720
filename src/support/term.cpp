#include "support/term.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vesk::term {

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

namespace {
int first_stdout_error = 0;
}  // namespace

bool flush_stdout() {
  errno = 0;
  bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!ok && first_stdout_error == 0) first_stdout_error = errno != 0 ? errno : EIO;
  return ok;
}

int stdout_write_error() {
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
    if (n == 0) return Error("EOF");
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace vesk::term
