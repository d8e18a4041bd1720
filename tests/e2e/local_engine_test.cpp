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
#include <string>
#include <thread>
#include <vector>

#include "harness/run_vesk.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::RunResult;
using testing::Sandbox;

// An engine on a unix socket with an empty machine: it answers the ping,
// its version and every listing, one request per connection.
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& path) {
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
    std::string body = "[]";
    if (target == "/_ping") body = "OK";
    if (target.ends_with("/version")) body = R"({"Version":"27.3.1","ApiVersion":"1.47"})";
    const std::string out = "HTTP/1.1 200 OK\r\nApi-Version: 1.47\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::write(fd, out.data(), out.size());
  }

  fs::Fd listen_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<int> requests_{0};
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

}  // namespace
}  // namespace vesk
