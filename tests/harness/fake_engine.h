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
#include <vector>
#include <optional>
#include <mutex>
#include <functional>

#include "support/fs.h"

namespace vesk::testing {

// An engine on a unix socket: it answers the ping, its version and, by
// default, every listing with an empty machine; answers can be set per
// path. Connections are kept open, each served on its own thread.
class FakeEngine {
 public:
  // The body for a request target ("/v1.47/containers/json?..."), or
  // nullopt for the default.
  using Answer = std::function<std::optional<std::string>(const std::string& target)>;

  // An engine whose listings all show containers (a JSON array) and which
  // knows no container's own record.
  FakeEngine(const std::string& path, std::string containers)
      : FakeEngine(path, [containers = std::move(containers)](const std::string& target) -> std::optional<std::string> {
          if (target.find("/containers/json") != std::string::npos) return containers;
          if (target.find("/containers/") != std::string::npos) return std::string();
          return std::nullopt;
        }) {}
  explicit FakeEngine(const std::string& path, Answer answer = nullptr) : answer_(std::move(answer)) {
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
      for (auto& t : conversations_) t.join();
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int conn = ::accept(listen_.get(), nullptr, nullptr);
      if (conn < 0) continue;
      ++connections_;
      conversations_.emplace_back([this, conn] {
        fs::Fd fd(conn);
        converse(fd.get());
      });
    }
  }

  // Answers requests on one connection until the client leaves or the
  // engine stops.
  void converse(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      const std::string head = in.substr(0, head_end);
      in.erase(0, head_end + 4);
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
      while (in.size() < length) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, length);
      ++requests_;
      const std::string target = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        targets_.push_back(target);
      }
      std::string body = "[]";
      if (target == "/_ping") body = "OK";
      if (target.ends_with("/version")) body = R"({"Version":"27.3.1","ApiVersion":"1.47"})";
      int status = 200;
      if (answer_) {
        if (auto set = answer_(target)) body = *set;
      }
      if (body.empty()) {
        status = 404;
        body = R"({"message":"No such container"})";
      }
      const std::string out = "HTTP/1.1 " + std::to_string(status) +
                              " X\r\nApi-Version: 1.47\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
    }
  }

  Answer answer_;
  fs::Fd listen_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::thread> conversations_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
};

// The shared stack's router as a running container.
inline constexpr const char* kRunningRouter =
    R"([{"Id":"lb1","Names":["/vesk-lb-1"],"State":"running","Status":"Up 1 minute",)"
    R"("Labels":{"com.docker.compose.project":"vesk","com.docker.compose.service":"lb"}}])";

}  // namespace vesk::testing
