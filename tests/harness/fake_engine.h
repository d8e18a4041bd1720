#pragma once
// A stand-in Docker engine for tests of whole processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "support/fs.h"

namespace vesk::testing {

// An engine on a unix socket: it answers the ping, its version and every
// listing (with containers, a JSON array; empty by default), one request
// per connection.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path, std::string containers = "[]") : containers_(std::move(containers)) {
    std::signal(SIGPIPE, SIG_IGN);
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 16) != 0 || ::pipe(wake_) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() {
    if (thread_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      thread_.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      fs::Fd conn(::accept(listen_.get(), nullptr, nullptr));
      if (conn.valid()) answer(conn.get());
    }
  }

  void answer(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    const std::string target = in.substr(in.find(' ') + 1, in.find(" HTTP/") - in.find(' ') - 1);
    std::string body = target.find("/containers/json") != std::string::npos ? containers_ : "[]";
    if (target == "/_ping") body = "OK";
    if (target.ends_with("/version")) body = R"({"Version":"27.3.1","ApiVersion":"1.47"})";
    const std::string out = "HTTP/1.1 200 OK\r\nApi-Version: 1.47\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(fd, out.data(), out.size());
  }

  std::string containers_;
  fs::Fd listen_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// The shared stack's router as a running container.
inline constexpr const char* kRunningRouter =
    R"([{"Id":"lb1","Names":["/vesk-lb-1"],"State":"running","Status":"Up 1 minute",)"
    R"("Labels":{"com.docker.compose.project":"vesk","com.docker.compose.service":"lb"}}])";

}  // namespace vesk::testing
