// HTTP to an engine on a unix socket without libcurl, whose loading (and
// that of the libraries it pulls in) would cost more than the exchange
// itself. The socket code is small and ours; answers are parsed by
// Boost.Beast's HTTP/1.1 parser, compiled in.
// Older asio looks for std::invoke_result only under MSVC and otherwise
// names std::result_of, which C++20's libc++ no longer has.
#ifndef BOOST_ASIO_HAS_STD_INVOKE_RESULT
#define BOOST_ASIO_HAS_STD_INVOKE_RESULT 1
#endif
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "docker/wire.h"
#include "support/fs.h"

namespace vesk::docker::wire {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A peer that has gone must fail the write, not end the process.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif


// A non-blocking connection to the socket at path, closed on exec. Errors
// carry the errno of the failure; ETIMEDOUT past the deadline.
Result<fs::Fd> dial(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long", ENAMETOOLONG);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return Error(errno_text(errno), errno);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return Error(errno_text(errno), errno);
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // A full backlog: the connection can only be tried again.
      if (Clock::now() >= deadline) return Error("timed out", ETIMEDOUT);
      ::poll(nullptr, 0, 10);
      continue;
    }
    if (err != EINPROGRESS) return Error(errno_text(err), err);
    VESK_TRY(await(fd.get(), POLLOUT, deadline));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) return Error(errno_text(so_error), so_error);
    return fd;
  }
}

// Whole writes and partial reads, each bounded by one deadline.
struct Conn {
  int fd;
  Clock::time_point deadline;

  Status sendAll(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        VESK_TRY(await(fd, POLLOUT, deadline));
        continue;
      }
      if (n < 0) return Error(errno_text(errno), errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  // Appends what arrives to in; false at the end of the stream.
  Result<bool> receive(std::string& in) const {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        VESK_TRY(await(fd, POLLIN, deadline));
        continue;
      }
      if (n < 0) return Error(errno_text(errno), errno);
      in.append(buf, static_cast<size_t>(n));
      return n > 0;
    }
  }
};

// A connection the engine took over, with the bytes that arrived behind
// the answer's headers served first.
class SocketStream : public RawStream {
 public:
  SocketStream(fs::Fd fd, std::string early) : fd_(std::move(fd)), early_(std::move(early)) {}

  int fd() const override { return fd_.get(); }

  Result<std::optional<size_t>> read(char* buf, size_t len) override {
    if (!early_.empty()) {
      size_t n = std::min(len, early_.size());
      early_.copy(buf, n);
      early_.erase(0, n);
      return std::optional<size_t>(n);
    }
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, len);
      if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      return Error("reading from the engine: " + errno_text(errno), errno);
    }
  }

  Result<size_t> write(const char* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::send(fd_.get(), buf, len, kSendFlags);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Error("writing to the engine: " + errno_text(errno), errno);
    }
  }

  Status close_write() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) {
      return Error("closing the input of the engine stream: " + errno_text(errno), errno);
    }
    return Status::Ok();
  }

 private:
  fs::Fd fd_;
  std::string early_;
};

class UnixTransport : public Transport {
 public:
  UnixTransport(Endpoint endpoint, std::string socket_path, RequestLimits limits)
      : endpoint_(std::move(endpoint)), socket_path_(std::move(socket_path)), limits_(limits) {}

  Result<HTTPResponse> request(const std::string& method, const std::string& path,
                               const std::string& body) override {
    const auto deadline = Clock::now() + limits_.total;
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: vesk\r\n";
    if (method != "GET" && method != "HEAD") {
      if (!body.empty()) head += "Content-Type: application/json\r\n";
      if (method == "POST" || !body.empty()) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n" + body;
    // A kept connection the engine has since closed fails before any answer
    // arrives; the request then goes once more over a fresh one.
    for (;;) {
      const bool reused = idle_.valid() && stillOpen(idle_.get());
      fs::Fd fd;
      if (reused) {
        fd = std::move(idle_);
      } else {
        idle_.reset();
        VESK_TRY_ASSIGN(fd, connect(deadline));
      }
      Exchange x = exchange(fd.get(), deadline, method, path, head);
      if (!x.answer && reused && !x.heard && x.dead_peer) continue;
      if (x.answer && x.keep_alive) idle_ = std::move(fd);
      return std::move(x.answer);
    }
  }

  Result<Hijacked> hijack(const std::string& method, const std::string& path,
                          const std::string& body) override {
    const auto deadline = Clock::now() + limits_.total;
    VESK_TRY_ASSIGN(fs::Fd fd, connect(deadline));
    Conn conn{fd.get(), deadline};
    VESK_TRY_ASSIGN(Upgraded up, upgrade(conn, upgradeHead(method, path, "localhost", body.size()) + body,
                                         method, path, endpoint_.host, limits_));
    Hijacked out;
    out.response = std::move(up.response);
    if (up.taken_over) out.stream = std::make_unique<SocketStream>(std::move(fd), std::move(up.early));
    return out;
  }

 private:
  struct Exchange {
    Result<HTTPResponse> answer = Error("no answer");
    bool heard = false;      // some of an answer arrived
    bool dead_peer = false;  // the connection was found closed or reset
    bool keep_alive = false;
  };

  // An idle kept connection that shows input or a hang-up has been closed
  // by the engine (or holds bytes no request asked for): not reusable.
  static bool stillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  static bool peerGone(const Error& e) {
    const int err = e.sys_errno();
    return err == EPIPE || err == ECONNRESET;
  }

  // One request and its final answer; interim (1xx) answers before it are
  // skipped. 101 is final: only a request asking to switch protocols gets it.
  Exchange exchange(int fd, Clock::time_point deadline, const std::string& method, const std::string& path,
                    const std::string& request) const {
    Exchange x;
    Conn conn{fd, deadline};
    if (auto st = conn.sendAll(request); !st) {
      x.dead_peer = peerGone(st.error());
      x.answer = lost(st.error(), method, path);
      return x;
    }
    std::optional<http::response_parser<http::string_body>> parser;
    auto fresh = [&] {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser->body_limit(static_cast<std::uint64_t>(limits_.max_answer));
      parser->eager(true);
      if (method == "HEAD") parser->skip(true);
    };
    fresh();
    std::string in;
    bool ended = false;
    for (;;) {
      while (!parser->is_done()) {
        if (!in.empty()) {
          boost::beast::error_code ec;
          const size_t used = parser->put(boost::asio::const_buffer(in.data(), in.size()), ec);
          in.erase(0, used);
          // Boost 1.74's eager parse drops the body limit's error when the
          // body comes with the header: the declared length is checked here.
          if (!ec && method != "HEAD" && parser->is_header_done() && parser->content_length() &&
              *parser->content_length() > limits_.max_answer)
            ec = http::error::body_limit;
          if (ec && ec != http::error::need_more) {
            x.answer = malformed(ec, method, path);
            return x;
          }
          if (!ec && used > 0) continue;
        }
        if (ended) {
          // A body that runs to the end of the stream ends here; any other is cut short.
          boost::beast::error_code ec;
          parser->put_eof(ec);
          // (Beast takes an empty stream for a complete answer.)
          if (ec || !x.heard || !parser->is_done()) {
            x.dead_peer = x.dead_peer || !x.heard;
            x.answer = fail(method, path, "connection closed before the end of the answer");
            return x;
          }
          break;
        }
        auto more = conn.receive(in);
        if (!more) {
          x.dead_peer = !x.heard && peerGone(more.error());
          x.answer = lost(more.error(), method, path);
          return x;
        }
        ended = !*more;
        x.heard = x.heard || *more;
      }
      const unsigned status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        fresh();
        continue;
      }
      break;
    }

    HTTPResponse out;
    auto& message = parser->get();
    out.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
      const auto name = field.name_string();
      const auto value = field.value();
      addHeader(out.headers, std::string(name.data(), name.size()) + ": " + std::string(value.data(), value.size()));
    }
    out.body = std::move(message.body());
    // Bytes behind the answer belong to nothing we asked for.
    x.keep_alive = !ended && in.empty() && message.keep_alive() && out.status != 101;
    x.answer = std::move(out);
    return x;
  }

  // The docker client's words for a daemon that cannot be reached, so the
  // advice people search for matches.
  Result<fs::Fd> connect(Clock::time_point total_deadline) const {
    auto fd = dial(socket_path_, std::min(total_deadline, Clock::now() + limits_.connect));
    if (fd) return fd;
    const int err = fd.error().sys_errno();
    if (err == ETIMEDOUT) {
      return Error("connecting to the Docker daemon at " + endpoint_.host + " timed out after " +
                   formatDuration(limits_.connect));
    }
    if (err == EACCES) {
      return Error("permission denied while trying to connect to the Docker daemon socket at " + endpoint_.host,
                   err);
    }
    if (err == ENAMETOOLONG) return Error("docker host " + endpoint_.host + ": " + fd.error().message(), err);
    return Error("Cannot connect to the Docker daemon at " + endpoint_.host + ". Is the docker daemon running?",
                 err);
  }

  Error fail(const std::string& method, const std::string& path, const std::string& what) const {
    return Error("engine request " + method + " " + path + " at " + endpoint_.host + ": " + what);
  }

  Error lost(const Error& e, const std::string& method, const std::string& path) const {
    if (e.sys_errno() == ETIMEDOUT) {
      return Error("engine request " + method + " " + path + " at " + endpoint_.host + " timed out after " +
                   formatDuration(limits_.total));
    }
    return Error("error during connect: " + method + " " + path + " at " + endpoint_.host + ": " + e.message(),
                 e.sys_errno());
  }

  Error malformed(const boost::beast::error_code& ec, const std::string& method, const std::string& path) const {
    if (ec == http::error::body_limit) return fail(method, path, "answer larger than " + formatSize(limits_.max_answer));
    if (ec == http::error::header_limit) {
      return fail(method, path, "answer headers larger than " + formatSize(kMaxHeaderBytes));
    }
    return fail(method, path, "malformed answer: " + ec.message());
  }

  Endpoint endpoint_;
  std::string socket_path_;
  RequestLimits limits_;
  fs::Fd idle_;  // the connection kept from the last answer
};

}  // namespace

Result<std::unique_ptr<Transport>> NewUnixTransport(const Endpoint& endpoint, std::string socket_path,
                                                    RequestLimits limits) {
  return std::unique_ptr<Transport>(std::make_unique<UnixTransport>(endpoint, std::move(socket_path), limits));
}

}  // namespace vesk::docker::wire
