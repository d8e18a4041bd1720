#include "docker/exec.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace vesk::docker {

Status FrameDecoder::feed(std::string_view data, const OutputSink& sink) {
  while (!data.empty()) {
    if (left_ == 0) {
      size_t take = std::min(sizeof header_ - have_, data.size());
      std::copy_n(data.data(), take, header_ + have_);
      have_ += take;
      data.remove_prefix(take);
      if (have_ < sizeof header_) return Status::Ok();
      have_ = 0;
      switch (header_[0]) {
        case 0:
        case 1:
          channel_ = Channel::Stdout;
          break;
        case 2:
        case 3:
          channel_ = Channel::Stderr;
          break;
        default:
          return Error("exec stream: unknown frame type " + std::to_string(header_[0]));
      }
      left_ = static_cast<std::uint32_t>(header_[4]) << 24 |
              static_cast<std::uint32_t>(header_[5]) << 16 |
              static_cast<std::uint32_t>(header_[6]) << 8 | header_[7];
      continue;
    }
    size_t take = std::min<size_t>(left_, data.size());
    left_ -= static_cast<std::uint32_t>(take);
    VESK_TRY(sink(channel_, data.substr(0, take)));
    data.remove_prefix(take);
  }
  return Status::Ok();
}

namespace {

constexpr char kTerminalEOF = '\x04';

}  // namespace

Status Pump(RawStream& stream, Terminal terminal, const SessionIO& io) {
  FrameDecoder frames;
  std::vector<char> buf(64 * 1024);
  std::string to_send;  // read from input, not yet taken by the stream
  bool reading_input = io.input >= 0;
  bool input_ended = false;  // its end is still to be passed on

  auto deliver = [&](std::string_view data) -> Status {
    if (terminal == Terminal::On) return io.output(Channel::Stdout, data);
    return frames.feed(data, io.output);
  };

  for (;;) {
    // Everything ready first: bytes may wait inside the stream, out of
    // poll's sight.
    for (;;) {
      VESK_TRY_ASSIGN(auto n, stream.read(buf.data(), buf.size()));
      if (!n) break;
      if (*n == 0) {
        if (!frames.between_frames()) return Error("exec stream: ended inside a frame");
        return Status::Ok();
      }
      VESK_TRY(deliver(std::string_view(buf.data(), *n)));
    }

    while (!to_send.empty()) {
      auto n = stream.write(to_send.data(), to_send.size());
      if (!n) {
        // The engine no longer takes input; its output may still come.
        to_send.clear();
        reading_input = input_ended = false;
        break;
      }
      if (*n == 0) break;
      to_send.erase(0, *n);
    }
    if (input_ended && to_send.empty()) {
      input_ended = false;
      if (terminal == Terminal::On) {
        to_send.assign(1, kTerminalEOF);
        continue;
      }
      // A failed half-close leaves input open; the output still ends the session.
      (void)stream.close_write();
    }

    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {stream.fd(), static_cast<short>(POLLIN | (to_send.empty() ? 0 : POLLOUT)), 0};
    const int input_slot = reading_input && to_send.empty() ? static_cast<int>(count) : -1;
    if (input_slot >= 0) fds[count++] = {io.input, POLLIN, 0};
    const int wake_slot = io.wake >= 0 ? static_cast<int>(count) : -1;
    if (wake_slot >= 0) fds[count++] = {io.wake, POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return Error("waiting for the exec stream: " + errno_text(errno), errno);
    }

    if (wake_slot >= 0 && fds[wake_slot].revents != 0 && io.on_wake) io.on_wake();
    if (input_slot >= 0 && fds[input_slot].revents != 0) {
      ssize_t n = ::read(io.input, buf.data(), buf.size());
      if (n > 0) {
        to_send.assign(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input, or input that cannot be read: either way it is over.
        reading_input = false;
        input_ended = true;
      }
    }
  }
}

}  // namespace vesk::docker
