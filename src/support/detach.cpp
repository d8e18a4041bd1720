/*
 * Forks once and returns in the parent straight away, while the child sheds what it inherited,
 * runs the callback and leaves through _exit. Control therefore never comes back to the caller in
 * the child.
 */
#include "support/detach.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace vesk::proc {
namespace {

// The highest descriptor number that may be open, bounded so a huge limit
// does not turn into millions of closes.
int descriptorBound() {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max <= 0) max = 1024;
  return static_cast<int>(std::min<long>(max, 1 << 16));
}

}  // namespace

Detached run_detached(const std::function<int()>& work, const std::vector<int>& keep) {
  pid_t pid = ::fork();
  if (pid < 0) return Detached::NotStarted;
  if (pid > 0) return Detached::Started;

  (void)::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(null, fd);
    // With descriptors 0 to 2 closed on entry, open may itself return one of them, and that one
    // has to stay open.
    if (null > STDERR_FILENO) (void)::close(null);
  }
  for (int fd = STDERR_FILENO + 1, bound = descriptorBound(); fd < bound; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) (void)::close(fd);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) (void)::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)!::chdir("/");
  // Stays 1 when work throws, so no exception unwinds into the caller's frames in the child.
  int code = 1;
  try {
    code = work();
  } catch (...) {
  }
  ::_exit(code);
}

}  // namespace vesk::proc
