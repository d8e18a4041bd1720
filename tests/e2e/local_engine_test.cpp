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

#include "harness/fake_engine.h"
#include "harness/run_vesk.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::FakeEngine;
using testing::RunResult;
using testing::Sandbox;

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
