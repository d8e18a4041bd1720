#pragma once
// Waiting for an event in a test. A wait on the engine, a container or
// another process polls until the event happens, bounded generously: a
// slow or loaded machine makes the test slower, never red.
#include <chrono>
#include <thread>

namespace vesk::testing {

inline constexpr std::chrono::seconds kEventBound{60};

// Polls ready() every `every` until it holds or bound has passed; one last
// look after the bound, so a slow final poll still counts.
template <class Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds every = std::chrono::milliseconds(100),
                std::chrono::seconds bound = kEventBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(every);
  }
  return ready();
}

}  // namespace vesk::testing
