#pragma once
// Terminal test and reading a confirmation line; raw mode, window sizes
// and their changes for sessions that pass a terminal through.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::term {

bool stdout_is_terminal();
bool stderr_is_terminal();

// Whether the terminal moves its cursor and erases lines on request:
// not when it calls itself "dumb" (TERM=dumb).
bool terminal_redraws();

enum class Colour { Off, On };
// Whether colour is welcome at all: not when NO_COLOR is set to anything
// non-empty, nor on a dumb terminal.
bool colour_allowed();
// Colour for what goes to standard output: a terminal, and allowed.
Colour stdout_colour();
// text in ANSI colour code (32 green, 33 yellow, 31 red), or bare when off.
std::string paint(std::string_view text, int code, Colour colour);
// Flushes standard output, remembering the first write failure's errno so
// the end of the run can report it; false when output was lost.
bool flush_stdout();
// The errno of the first lost output (EIO when its cause went unseen), or 0.
int stdout_write_error();
// Reads one line from standard input, up to and including the first
// newline. End of input before a newline is the error "EOF".
Result<std::string> read_line();

struct WindowSize {
  unsigned rows = 0, cols = 0;
};
// The size of the terminal on fd; nullopt when fd is no terminal or the
// size is unknown.
std::optional<WindowSize> window_size(int fd);

// Raw mode on the terminal fd while alive: keys pass through unprocessed
// (^C, ^D and ^Z included), nothing is echoed locally. The saved mode comes
// back on destruction, and also when SIGHUP, SIGTERM, SIGQUIT or SIGINT
// end the process meanwhile. One at a time.
class RawMode {
 public:
  static Result<std::unique_ptr<RawMode>> enter(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode() = default;
};

// SIGWINCH made visible to poll(): fd() turns readable after a terminal
// size change, until drain(). The previous handling returns on
// destruction. One at a time.
class ResizeSignal {
 public:
  static Result<std::unique_ptr<ResizeSignal>> watch();
  ~ResizeSignal();
  int fd() const;
  void drain();
  ResizeSignal(const ResizeSignal&) = delete;
  ResizeSignal& operator=(const ResizeSignal&) = delete;

 private:
  ResizeSignal() = default;
};

}  // namespace vesk::term
