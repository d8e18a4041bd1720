#pragma once
// Work that may finish after this process has exited.
#include <functional>
#include <vector>

namespace vesk::proc {

enum class Detached { Started, NotStarted };

// Runs work in a forked child that neither the user's Ctrl-C nor a reader
// of this process's output waits for: it starts a session of its own with
// no terminal, its standard streams on /dev/null, every other descriptor
// but those in keep closed, SIGINT, SIGTERM and SIGHUP at their defaults,
// and ends with work's value without running this process's exit handlers.
// Call only while this process runs one thread. NotStarted when no child
// could be made: the caller then does the work itself.
Detached run_detached(const std::function<int()>& work, const std::vector<int>& keep);

}  // namespace vesk::proc
