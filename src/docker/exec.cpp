#include "docker/exec.h"

#include <fcntl.h>
#include <sys/select.h>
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
  for (int fd : {stream.fd(), io.input, io.wake}) {
    if (fd >= FD_SETSIZE) return Error("exec stream: descriptor " + std::to_string(fd) + " out of range");
  }
  FrameDecoder frames;
  std::vector<char> buf(64 * 1024);
  std::string to_send = io.input_prefix;  // read from input, not yet taken by the stream
  // An input that is not open has ended before it began.
  bool reading_input = io.input >= 0 && ::fcntl(io.input, F_GETFD) != -1;
  bool input_ended = io.input >= 0 && !reading_input;  // its end is still to be passed on

  auto deliver = [&](std::string_view data) -> Status {
    if (terminal == Terminal::On) return io.output(Channel::Stdout, data);
    return frames.feed(data, io.output);
  };

  for (;;) {
    // Everything ready first: bytes may wait inside the stream, out of
    // select's sight.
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

    // select, not poll: macOS's poll does not work on terminals.
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    int top = stream.fd();
    FD_SET(stream.fd(), &readable);
    if (!to_send.empty()) FD_SET(stream.fd(), &writable);
    const bool wait_input = reading_input && to_send.empty();
    for (int fd : {wait_input ? io.input : -1, io.wake, io.stop}) {
      if (fd < 0) continue;
      FD_SET(fd, &readable);
      top = std::max(top, fd);
    }
    if (::select(top + 1, &readable, &writable, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return Error("waiting for the exec stream: " + errno_text(errno), errno);
    }

    if (io.stop >= 0 && FD_ISSET(io.stop, &readable)) return Status::Ok();
    if (io.wake >= 0 && FD_ISSET(io.wake, &readable) && io.on_wake) io.on_wake();
    if (wait_input && FD_ISSET(io.input, &readable)) {
      ssize_t n = ::read(io.input, buf.data(), buf.size());
      if (n > 0) {
        to_send.assign(buf.data(), static_cast<size_t>(n));
        if (io.on_input) io.on_input(to_send);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input, or input that cannot be read: either way it is over.
        reading_input = false;
        input_ended = true;
      }
    }
  }
}

}  // namespace vesk::docker
