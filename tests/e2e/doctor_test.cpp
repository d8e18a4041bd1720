// vesk doctor as users meet it: on a terminal and in pipes, against an
// engine that never answers, and against a stack of its own on the test
// bed (scripts/testbed.sh).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness/certs.h"
#include "harness/engine.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "harness/wait.h"
#include "support/fs.h"
#include "support/json_out.h"

namespace vesk {
namespace {

using testing::docker;
using testing::RunResult;
using testing::Sandbox;

json::Value parsed(const RunResult& r) {
  json::Value doc;
  std::string err;
  EXPECT_TRUE(json::parse(r.out, doc, err)) << err << "\n" << r.out;
  return doc;
}

// The check of that name in a --json report.
json::Value check(const json::Value& doc, const std::string& name) {
  for (const auto& c : doc["checks"])
    if (c["name"] == name) return c;
  return json::Value::object();
}

std::string text(const json::Value& c, const char* key) {
  return c.contains(key) ? c[key].get<std::string>() : std::string();
}

// A unix socket that takes connections and never says a word.
class WedgedSocket {
 public:
  explicit WedgedSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 16) != 0)
      throw std::runtime_error("cannot listen on " + path);
  }

 private:
  fs::Fd fd_;
};

TEST(Doctor, AWedgedEngineCostsSecondsAndNamesTheFix) {
  Sandbox sb;
  ASSERT_EQ(sb.run({"install"}).exit_code, 0);
  WedgedSocket wedged(sb.root() + "/wedged.sock");
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/wedged.sock";

  auto start = std::chrono::steady_clock::now();
  RunResult r = sb.run({"doctor", "--json"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_LT(took, std::chrono::seconds(6));

  json::Value doc = parsed(r);
  EXPECT_EQ(doc.begin().key(), "ok");
  EXPECT_EQ(doc["ok"], false);
  json::Value engine = check(doc, "engine");
  EXPECT_EQ(engine["ok"], false);
  EXPECT_NE(text(engine, "cause").find("timed out after 3s"), std::string::npos) << engine.dump();
  EXPECT_EQ(text(engine, "fix"),
            "Start Docker, or point DOCKER_HOST or the docker context (docker context ls) at a running engine.");
  EXPECT_EQ(text(check(doc, "services"), "cause"), "the Docker engine is not reachable");
  // Passing checks carry no cause or fix; keys keep their order.
  json::Value assets = check(doc, "assets");
  EXPECT_EQ(assets.dump(), R"({"name":"assets","ok":true,"detail":"as 'vesk install' writes them for test"})");
  EXPECT_EQ(text(check(doc, "certificates"), "cause"),
            "missing from " + sb.vesk_home() +
                "/certs: traefik.test+3.pem, traefik.test+3-key.pem, _wildcard.vesk.test+1.pem, "
                "_wildcard.vesk.test+1-key.pem");

  // The same as text: a line per check, the fix indented below a failure.
  RunResult t = sb.run({"doctor"});
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find("\u2713 stack files (as 'vesk install' writes them for test)\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\u2717 stack services: the Docker engine is not reachable\n"
                       "    Start Docker, then run 'vesk up'.\n"),
            std::string::npos)
      << t.out;
  EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
  EXPECT_NE(t.out.find("\n\n"), std::string::npos);
  EXPECT_TRUE(t.out.ends_with(" of 11 checks failed.\n")) << t.out;
}

TEST(Doctor, ColourOnlyOnATerminalThatWantsIt) {
  Sandbox sb;
  // Refused at once: no engine needed, and none waited for.
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/none.sock";
  sb.env["TERM"] = "xterm";
  RunResult coloured = sb.run_on_terminal({"doctor"});
  EXPECT_EQ(coloured.exit_code, 1);
  EXPECT_NE(coloured.out.find("\x1b[31m\u2717\x1b[0m "), std::string::npos) << coloured.out;
  for (auto [name, value] : {std::pair{"NO_COLOR", "1"}, std::pair{"TERM", "dumb"}}) {
    Sandbox plain;
    plain.env = sb.env;
    plain.env[name] = value;
    RunResult r = plain.run_on_terminal({"doctor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\u2717 "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << name << "=" << value << ": " << r.out;
  }

  // status colours the same way; it needs an engine to list the stack.
  if (!testing::engineAvailable()) return;
  Sandbox st;
  st.env["TERM"] = "xterm";
  ASSERT_EQ(st.run({"install"}).exit_code, 0);
  RunResult report = st.run_on_terminal({"status"});
  EXPECT_NE(report.out.find("\x1b["), std::string::npos) << report.out;
  st.env["NO_COLOR"] = "yes";
  report = st.run_on_terminal({"status"});
  EXPECT_NE(report.out.find("Vesk services"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find('\x1b'), std::string::npos) << report.out;
}

// ---------------------------------------------------------------------------
// A stack of the test's own, with lb on the host's ports 80 and 443.

// Whether a mount namespace can give one run its own /etc/hosts.
bool canReplaceHosts() {
  static const bool ok = testing::runIn({"unshare", "--mount", "sh", "-c", "mount --bind /etc/hosts /etc/hosts"})
                             .exit_code == 0;
  return ok;
}

class DoctorStack : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ENGINE();
    REQUIRE_NO_STACK();
    for (int port : {80, 443}) {
      if (testing::runIn({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)}).exit_code == 0) {
        GTEST_SKIP() << "*** SKIPPED: port " << port << " is taken on this machine ***";
      }
    }
    home = sb.root() + "/vesk-home";
    sb.env["VESK_HOME"] = home;
    ASSERT_TRUE(stack.install(sb, home));
    // The test bed's images, with lb keeping the stack's published ports.
    std::string local = testing::read_text(home + "/compose.local.yml");
    const std::string no_ports = "        # Tests must not need the privileged host ports 80 and 443.\n        ports: !reset []\n";
    ASSERT_NE(local.find(no_ports), std::string::npos);
    local.erase(local.find(no_ports), no_ports.size());
    testing::write_text(home + "/compose.local.yml", local);
    testing::make_stack_certificates(home + "/certs", "test");
    // Name resolution of the stack's hosts, for the doctor's runs only.
    if (canReplaceHosts()) {
      testing::write_text(sb.root() + "/hosts",
                          testing::read_text("/etc/hosts") +
                              "\n127.0.0.1 traefik.test mail.test store.test sms.test example.vesk.test\n");
      sb.launcher = {"unshare", "--mount", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                     sb.root() + "/hosts"};
    }
  }

  void TearDown() override { stack.remove(); }

  json::Value doctor(int want_exit) {
    RunResult r = sb.run({"doctor", "--json"});
    EXPECT_EQ(r.exit_code, want_exit) << r.out << r.err;
    return parsed(r);
  }

  Sandbox sb;
  std::string home;
  testing::OwnStack stack;
};

TEST_F(DoctorStack, EachCheckFailsAndPasses) {
  // Not started yet: the services are down, the ports free.
  json::Value before = doctor(1);
  EXPECT_EQ(text(check(before, "services"), "cause"),
            "down: lb (not created), db (not created), cache (not created), store (not created), mail (not "
            "created), sms (not created)");
  EXPECT_EQ(text(check(before, "services"), "fix"), "Run 'vesk up'.");
  EXPECT_EQ(text(check(before, "ports"), "detail"), "free");

  std::vector<std::string> launcher = sb.launcher;
  sb.launcher.clear();
  ASSERT_EQ(sb.run({"up"}).exit_code, 0);
  RunResult healthy;
  testing::eventually([&] { return (healthy = sb.run({"status", "--json"})).exit_code == 0; },
                      std::chrono::milliseconds(500));
  ASSERT_EQ(healthy.exit_code, 0) << healthy.out;
  sb.launcher = launcher;

  // Everything in order: each check passes; lb holds the ports.
  json::Value good = doctor(launcher.empty() ? 1 : 0);
  for (const auto& c : good["checks"]) {
    if (launcher.empty() && c["name"] == "hosts") continue;  // no private /etc/hosts here
    EXPECT_EQ(c["ok"], true) << c.dump();
  }
  EXPECT_EQ(text(check(good, "ports"), "detail"), "held by the stack's lb");
  EXPECT_EQ(text(check(good, "services"), "detail"), "6 healthy");
  EXPECT_TRUE(text(check(good, "engine"), "detail").starts_with("Docker Engine ")) << check(good, "engine").dump();
  if (!launcher.empty()) {
    RunResult t = sb.run({"doctor"});
    EXPECT_EQ(t.exit_code, 0);
    EXPECT_TRUE(t.out.ends_with("\n\nAll 11 checks passed.\n")) << t.out;
  }

  // A stopped service.
  ASSERT_EQ(docker({"stop", "--time", "1", "vesk-mail-1"}).exit_code, 0);
  json::Value stopped = doctor(1);
  EXPECT_EQ(text(check(stopped, "services"), "cause"), "down: mail (exited)");

  // A missing certificate key, then an expired certificate made with OpenSSL.
  ASSERT_EQ(::unlink((home + "/certs/_wildcard.vesk.test+1-key.pem").c_str()), 0);
  EXPECT_EQ(text(check(doctor(1), "certificates"), "cause"),
            "missing from " + home + "/certs: _wildcard.vesk.test+1-key.pem");
  testing::make_stack_certificates(home + "/certs", "test");
  testing::make_certificate(home + "/certs/traefik.test+3.pem", home + "/certs/traefik.test+3-key.pem",
                            {{"traefik.test", "mail.test", "store.test", "sms.test"}, -90, -1});
  EXPECT_TRUE(text(check(doctor(1), "certificates"), "cause").starts_with("traefik.test+3.pem expired on "));

  // Port 80 held by another program once the stack is down.
  ASSERT_EQ(sb.run({"down"}).exit_code, 0);
  fs::Fd other(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(80);
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  int one = 1;
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0) << errno;
  ASSERT_EQ(::listen(other.get(), 4), 0);
  json::Value held = doctor(1);
  EXPECT_EQ(text(check(held, "ports"), "cause"), "port 80 is held by another program");
  EXPECT_EQ(text(check(held, "ports"), "fix"),
            "Stop the program that listens on it (lsof -nP -iTCP:80 -sTCP:LISTEN names it); the stack's lb needs "
            "ports 80 and 443.");
}

}  // namespace
}  // namespace vesk
