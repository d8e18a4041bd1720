// Commands that only ask a local engine must not load libcurl: its
// loading costs more than their whole exchange. The dynamic loader's own
// trace tells which libraries a run opened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/run_vesk.h"
#include "support/fs.h"
#include "support/json_out.h"

namespace vesk {
namespace {

using testing::RunResult;
using testing::Sandbox;

// An engine on a unix socket: it answers the ping, its version and, by
// default, every listing with an empty machine; answers can be set per
// path. Connections are kept open, each served on its own thread.
class FakeEngine {
 public:
  // The body for a request target ("/v1.47/containers/json?..."), or
  // nullopt for the default.
  using Answer = std::function<std::optional<std::string>(const std::string& target)>;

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

// A TCP port on loopback that nothing listens on (bound, then released).
int closedPort() {
  fs::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Has the dynamic loader name every library it opens on standard error.
void traceLibraries(Sandbox& sb) {
#ifdef __APPLE__
  sb.env["DYLD_PRINT_LIBRARIES"] = "1";
#else
  sb.env["LD_DEBUG"] = "files";
#endif
}

TEST(LocalEngine, StatusDoctorAndTheStackCheckLoadNoLibcurl) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  const std::string checkout = sb.root() + "/src/myapp";
  ASSERT_TRUE(fs::mkdir_all(checkout, 0755).ok());
  testing::write_text(checkout + "/vesk.yml", "project: myapp\n");
  testing::write_text(checkout + "/compose.yml", "services:\n  web:\n    image: vesk-test/busybox:1\n");
  ASSERT_TRUE(fs::mkdir_all(sb.vesk_home() + "/projects/myapp", 0755).ok());
  testing::write_text(sb.vesk_home() + "/projects/myapp/env", "APP_URL=https://myapp.vesk.test\n");

  // The tracing works: a TCP engine is reached through libcurl.
  int port = closedPort();
  ASSERT_NE(port, 0);
  traceLibraries(sb);
  sb.env["DOCKER_HOST"] = "tcp://127.0.0.1:" + std::to_string(port);
  RunResult through_curl = sb.run({"status", "--json"});
  ASSERT_NE(through_curl.err.find("libcurl"), std::string::npos) << through_curl.err;

  FakeEngine engine(sb.root() + "/engine.sock");
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/engine.sock";
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {{"status", "--json"}, ""},
      {{"doctor", "--json"}, ""},
      {{"project", "up"}, checkout},  // stops at the check that the stack runs
  };
  for (const auto& c : cases) {
    const int before = engine.requests();
    sb.cwd = c.cwd;
    RunResult r = sb.run(c.args);
    EXPECT_GT(engine.requests(), before) << c.args[0] << ": the engine was never asked\n" << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << c.args[0] << "\n" << r.err;
  }
}

// An engine whose listing carries no health word (as Podman's does not):
// the health comes from each running container's own record, all over one
// kept connection, and a starting or failing service is not reported as
// healthy.
TEST(LocalEngine, StatusReadsHealthFromTheRecordsOverOneConnection) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  const std::vector<std::string> services = {"lb", "db", "cache", "store", "mail", "sms"};
  std::string listing = "[";
  for (const auto& s : services) {
    if (listing.size() > 1) listing += ",";
    listing += R"({"Id":"id-)" + s + R"(","Names":["/vesk-)" + s + R"(-1"],"State":"running","Status":"Up 11 seconds",)" +
               R"("Labels":{"com.docker.compose.project":"vesk","com.docker.compose.service":")" + s + R"("}})";
  }
  listing += "]";
  const std::map<std::string, std::string> health = {{"db", "starting"}, {"sms", "unhealthy"}, {"cache", "healthy"},
                                                     {"store", "healthy"}, {"mail", "healthy"}};
  FakeEngine engine(sb.root() + "/engine.sock", [&](const std::string& target) -> std::optional<std::string> {
    if (target.find("/containers/json?") != std::string::npos) {
      // The stack's own listing; no other project runs.
      return target.find("project%3Dvesk") != std::string::npos ? listing : "[]";
    }
    for (const auto& s : services) {
      if (!target.ends_with("/containers/id-" + s + "/json")) continue;
      auto h = health.find(s);
      if (h == health.end()) return std::string(R"({"State":{"Status":"running"}})");
      return R"({"State":{"Status":"running","Health":{"Status":")" + h->second + R"(","FailingStreak":0}}})";
    }
    return std::nullopt;
  });
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/engine.sock";
  RunResult r = sb.run({"status", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  json::Value doc;
  std::string error;
  ASSERT_TRUE(json::parse(r.out, doc, error)) << error << "\n" << r.out;
  EXPECT_EQ(doc["overall_healthy"], false) << r.out;
  std::map<std::string, std::string> got;
  for (const auto& s : doc["services"]) got[s["name"].get<std::string>()] = s["status"].get<std::string>();
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"lb", "healthy"}, {"db", "starting"}, {"cache", "healthy"},
                                                      {"store", "healthy"}, {"mail", "healthy"}, {"sms", "unhealthy"}}))
      << r.out;
  // One record asked per container, none twice, over one connection.
  std::vector<std::string> records;
  for (const auto& t : engine.targets())
    if (t.find("/containers/id-") != std::string::npos) records.push_back(t);
  EXPECT_EQ(records.size(), services.size()) << r.out;
  EXPECT_EQ(engine.connections(), 1);
}

}  // namespace
}  // namespace vesk
