/*
 * Turns the first termination signal into a readable pipe. The handler has no object to work on,
 * so the pipe, the signal number and the earlier dispositions are globals, which limits the
 * process to one Catcher at a time.
 */
#include "support/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <iterator>

namespace vesk::interrupt {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Shared with the handler, so plain globals.
int pipe_fds[2] = {-1, -1};
volatile sig_atomic_t first_signal = 0;
struct sigaction old_actions[std::size(kSignals)];

void onSignal(int sig) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  if (first_signal == 0) {
    first_signal = sig;
    (void)!::write(pipe_fds[1], "s", 1);
  }
  errno = saved_errno;
}

}  // namespace

Result<std::unique_ptr<Catcher>> Catcher::install() {
  // An open read end marks a living Catcher; the destructor sets it back to -1.
  if (pipe_fds[0] >= 0) return Error("signals already caught");
  if (::pipe(pipe_fds) != 0) return Error("creating signal pipe: " + errno_text(errno), errno);
  for (int fd : pipe_fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  first_signal = 0;
  struct sigaction act {};
  act.sa_handler = onSignal;
  sigemptyset(&act.sa_mask);
  // Comes last, since the handler needs the pipe open and first_signal cleared.
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &act, &old_actions[i]);
  return std::unique_ptr<Catcher>(new Catcher());
}

Catcher::~Catcher() {
  // Handlers go before the pipe closes, or a late signal would write to a closed descriptor.
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_actions[i], nullptr);
  for (int& fd : pipe_fds) {
    ::close(fd);
    fd = -1;
  }
}

int Catcher::fd() const { return pipe_fds[0]; }

int Catcher::caught() const { return first_signal; }

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGKILL: return "SIGKILL";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace vesk::interrupt
