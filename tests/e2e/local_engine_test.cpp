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

#include "harness/fake_engine.h"
#include "harness/run_vesk.h"
#include "support/fs.h"
#include "support/json_out.h"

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
