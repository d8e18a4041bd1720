#pragma once
// Child processes run from an argument vector, never through a shell.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace vesk::proc {

enum class Input { Null, Inherit, Text };
// Where one of the child's output streams goes.
// Stream hands the bytes to the Options callback as they arrive.
enum class Output { Capture, Stream, Inherit, Null, ToStdout, ToStderr };

struct Options {
  std::string cwd;                                 // empty: ours
  std::optional<std::vector<std::string>> env;     // "K=V" entries; nullopt: ours
  Input input = Input::Null;
  std::string input_text;                          // with Input::Text
  Output out = Output::Capture;
  Output err = Output::Capture;
  std::function<void(std::string_view)> on_out;    // with Output::Stream
  std::function<void(std::string_view)> on_err;    // with Output::Stream
};

struct Outcome {
  int exit_code = 0;    // 128 + signal number when killed by a signal
  std::string out;      // captured standard output
  std::string err;      // captured standard error
  int term_signal = 0;  // the signal that killed the child, 0 when it exited
  int interrupt = 0;    // SIGINT or SIGQUIT that reached us while it ran, else 0
};

// Runs argv[0] (searched on PATH) and waits for it. Fails only when the
// program cannot be started; a non-zero exit is in the outcome.
//
// While the child runs, SIGINT and SIGQUIT do not end this process: the
// child, in the same process group, gets them from the terminal and may
// clean up, its output is still drained, and the outcome tells the caller
// that the user asked to stop. The child starts with the signal
// dispositions this process had before (SIGPIPE at its default).
Result<Outcome> run(const std::vector<std::string>& argv, const Options& options = {});

// The directory entries of PATH searched for name; empty when not found.
std::string find_program(const std::string& name);

}  // namespace vesk::proc
