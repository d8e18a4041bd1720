#pragma once
// Work that must be undone when the user gives up on it: while a catcher
// lives, SIGINT, SIGTERM and SIGHUP no longer end the process; the first
// one is noted and a descriptor becomes readable, so a copy can be stopped
// and what it made dropped before the run ends.
#include <memory>
#include <string>

#include "support/error.h"

namespace vesk::interrupt {

class Catcher {
 public:
  // One at a time.
  static Result<std::unique_ptr<Catcher>> install();
  ~Catcher();  // the earlier dispositions again
  Catcher(const Catcher&) = delete;
  Catcher& operator=(const Catcher&) = delete;

  // Readable once a signal has arrived (and stays so).
  int fd() const;
  // The first signal caught, 0 while none.
  int caught() const;

 private:
  Catcher() = default;
};

// "SIGINT", "SIGTERM", "SIGHUP", else "signal <n>".
std::string signalName(int sig);

}  // namespace vesk::interrupt
