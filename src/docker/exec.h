#pragma once
// The attached streams of an exec: splitting the framed output of an exec
// without a terminal, and copying input and output until the stream ends.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "docker/engine.h"
#include "support/error.h"

namespace vesk::docker {

enum class Channel { Stdout, Stderr };

// Receives output as it arrives; an error ends the session.
using OutputSink = std::function<Status(Channel, std::string_view)>;

// Splits the stream of an exec without a terminal: frames of an 8-byte
// header [type, 0, 0, 0, big-endian length] and a payload, split anywhere
// across reads. Types 0 and 1 are standard output, 2 standard error, 3 the
// engine's own errors (passed on as standard error).
class FrameDecoder {
 public:
  Status feed(std::string_view data, const OutputSink& sink);
  // True between frames, where a stream may end.
  bool between_frames() const { return have_ == 0 && left_ == 0; }

 private:
  unsigned char header_[8] = {};
  size_t have_ = 0;       // header bytes collected
  std::uint32_t left_ = 0;  // payload bytes still to come
  Channel channel_ = Channel::Stdout;
};

struct SessionIO {
  // Copied to the exec's standard input until it ends; -1 for none.
  int input = -1;
  OutputSink output;
  // When readable, on_wake runs (a terminal's size changed, say); it must
  // consume what made wake readable.
  int wake = -1;
  std::function<void()> on_wake;
  // When readable, the session is left at once (the process runs on).
  int stop = -1;
  // Told each piece of input as it is read, before it is sent.
  std::function<void(std::string_view)> on_input{};
  // Sent before anything read from input: what a caller read ahead of the
  // session (to tell what the input is) and must not lose.
  std::string input_prefix{};
};

// Runs an attached exec's stream to its end on the calling thread. Without
// a terminal the stream is framed, and the end of input half-closes the
// connection so the process sees end-of-file while its output still flows.
// With a terminal the stream is raw, and the end of input is sent as the
// terminal's end-of-file character instead: a half-close would end the
// stream but leave the process running. Input stops being read once the
// stream ends, so a process that exits never waits on its input.
Status Pump(RawStream& stream, Terminal terminal, const SessionIO& io);

}  // namespace vesk::docker
