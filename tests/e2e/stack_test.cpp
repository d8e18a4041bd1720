// The shared stack against a real Docker engine and Compose, on the local
// test images (scripts/testbed.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "harness/run_vesk.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk {
namespace {

using testing::RunResult;
using testing::Sandbox;

proc::Outcome docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  proc::Options opt;
  auto r = proc::run(args, opt);
  if (!r.ok()) return {127, "", r.error().message()};
  return *r;
}

// Tests against the engine run when one answers; with VESK_TESTBED set
// (the test script sets it once the engine is up) they must run.
bool engineAvailable() {
  static const bool up = docker({"info", "--format", "{{.ServerVersion}}"}).exit_code == 0;
  return up;
}

#define REQUIRE_ENGINE()                                                                    \
  do {                                                                                      \
    if (!engineAvailable()) {                                                               \
      if (std::getenv("VESK_TESTBED")) FAIL() << "VESK_TESTBED is set but no Docker engine answers"; \
      GTEST_SKIP() << "*** SKIPPED: no Docker engine answers; run scripts/testbed.sh ***";  \
    }                                                                                       \
  } while (0)

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ENGINE();
    // Never disturb a stack that is not ours.
    auto existing = docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=vesk"});
    if (!existing.out.empty()) {
      if (!std::getenv("VESK_TESTBED")) GTEST_SKIP() << "*** SKIPPED: a 'vesk' Compose project already exists ***";
      docker({"compose", "-p", "vesk", "down", "--volumes", "--timeout", "1"});
    }
    sb.env["VESK_DATA_DIR"] = sb.vesk_home() + "/data";
    sb.env["VESK_CERTS_DIR"] = sb.vesk_home() + "/certs";
    ASSERT_EQ(sb.run({"install"}).exit_code, 0);
    testing::write_text(sb.vesk_home() + "/compose.local.yml",
                        testing::read_text(std::string(VESK_SOURCE_DIR) + "/tests/testbed/compose.local.yml"));
    started = true;
  }

  void TearDown() override {
    if (!started) return;
    docker({"rm", "-f", "vtest-web-1", "vtest-worker-1"});
    docker({"compose", "-p", "vesk", "down", "--volumes", "--timeout", "1"});
    // Postgres files belong to the container's user; clear them from inside.
    docker({"run", "--rm", "-v", sb.vesk_home() + "/data:/d", "vesk-test/busybox:1", "rm", "-rf", "/d/postgres"});
  }

  RunResult statusJSONWhenHealthy() {
    RunResult r;
    for (int i = 0; i < 120; ++i) {
      r = sb.run({"status", "--json"});
      if (r.exit_code == 0) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return r;
  }

  Sandbox sb;
  bool started = false;
};

TEST_F(StackTest, UpStatusAndDown) {
  // Standard output is a pipe here: plain progress on standard error.
  RunResult up = sb.run({"up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  EXPECT_NE(up.err.find("\n Container vesk-db-1 Started\n"), std::string::npos) << up.err;
  EXPECT_TRUE(up.err.ends_with("Stack is up.\n")) << up.err;
  EXPECT_EQ(up.err.find('\x1b'), std::string::npos);

  // Again with JSON: every line of standard output is one progress object.
  RunResult again = sb.run({"up", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "Stack is up.\n");
  auto events = lines(again.out);
  ASSERT_FALSE(events.empty());
  for (const auto& l : events) {
    json::Value v;
    std::string err;
    ASSERT_TRUE(json::parse(l, v, err)) << l;
    EXPECT_TRUE(v.contains("id") && v.contains("status") && v.contains("text")) << l;
  }

  RunResult st = statusJSONWhenHealthy();
  ASSERT_EQ(st.exit_code, 0) << st.out << st.err;
  json::Value doc;
  std::string perr;
  ASSERT_TRUE(json::parse(st.out, doc, perr));
  EXPECT_EQ(doc["overall_healthy"], true);
  std::vector<std::string> names;
  for (const auto& s : doc["services"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"lb", "db", "cache", "store", "mail", "sms"}));
  EXPECT_EQ(doc["services"][0]["health"], "");  // lb has no health check
  EXPECT_EQ(doc["services"][1]["health"], "healthy");
  EXPECT_TRUE(doc["projects"].is_array());

  RunResult text = sb.run({"status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out.substr(0, text.out.find("\nProjects")),
            "Vesk services\n"
            "  \u2713 lb     running\n"
            "  \u2713 db     running (healthy)\n"
            "  \u2713 cache  running (healthy)\n"
            "  \u2713 store  running (healthy)\n"
            "  \u2713 mail   running (healthy)\n"
            "  \u2713 sms    running (healthy)\n");

  // A project of bare containers on the shared network, one never started.
  ASSERT_EQ(docker({"run", "-d", "--name", "vtest-web-1", "--network", "vesk", "--label",
                    "com.docker.compose.project=vtest", "--label", "com.docker.compose.service=web",
                    "vesk-test/busybox:1", "sleep", "1000000"})
                .exit_code,
            0);
  ASSERT_EQ(docker({"create", "--name", "vtest-worker-1", "--label", "com.docker.compose.project=vtest",
                    "--label", "com.docker.compose.service=worker", "vesk-test/busybox:1", "true"})
                .exit_code,
            0);
  ASSERT_EQ(docker({"stop", "--time", "1", "vesk-mail-1"}).exit_code, 0);

  RunResult degraded = sb.run({"status"});
  EXPECT_EQ(degraded.exit_code, 1);
  EXPECT_EQ(degraded.err, "1 of 6 services not running. Run 'vesk up' to start them.\n");
  EXPECT_NE(degraded.out.find("  \u2717 mail   exited\n"), std::string::npos) << degraded.out;
  EXPECT_NE(degraded.out.find("\nProjects\n"), std::string::npos);
  EXPECT_NE(degraded.out.find("  \u2713 vtest  \u2713 web, \u2717 worker\n"), std::string::npos) << degraded.out;

  RunResult dj = sb.run({"status", "--json"});
  EXPECT_EQ(dj.exit_code, 1);
  ASSERT_TRUE(json::parse(dj.out, doc, perr));
  EXPECT_EQ(doc["overall_healthy"], false);
  bool found = false;
  for (const auto& p : doc["projects"]) {
    if (p["name"] != "vtest") continue;
    found = true;
    ASSERT_EQ(p["containers"].size(), 2u);
    EXPECT_EQ(p["containers"][1]["service"], "worker");
    EXPECT_EQ(p["containers"][1]["state"], "created");
    EXPECT_EQ(p["containers"][1]["status"], "down");
  }
  EXPECT_TRUE(found) << dj.out;

  // Declining the volumes prompt changes nothing.
  for (const char* answer : {"no\n", "YES\n", "y\n"}) {
    RunResult declined = sb.run({"down", "-v"}, answer);
    EXPECT_EQ(declined.exit_code, 0);
    EXPECT_EQ(declined.err,
              "This will permanently delete all data in vesk volumes (databases, buckets, cache).\n"
              "Type 'yes' to confirm: Aborted.\n");
  }
  RunResult closed = sb.run({"down", "-v"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_TRUE(closed.err.ends_with("reading confirmation: EOF\n")) << closed.err;
  EXPECT_EQ(docker({"inspect", "vesk-db-1"}).exit_code, 0);

  // down keeps the named volume; down -v --yes removes it.
  RunResult down = sb.run({"down"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(down.err.ends_with("Stack is down.\n"));
  EXPECT_NE(docker({"inspect", "vesk-db-1"}).exit_code, 0);
  EXPECT_EQ(docker({"volume", "inspect", "vesk_cachedata"}).exit_code, 0);

  RunResult gone = sb.run({"down", "-v", "--yes"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_NE(docker({"volume", "inspect", "vesk_cachedata"}).exit_code, 0);

  // With nothing running every service is down.
  RunResult after = sb.run({"status"});
  EXPECT_EQ(after.exit_code, 1);
  EXPECT_EQ(after.err, "6 of 6 services not running. Run 'vesk up' to start them.\n");
}

TEST_F(StackTest, DownWithYesAnswersWithoutPrompt) {
  RunResult up = sb.run({"up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  RunResult down = sb.run({"down", "--volumes", "--yes", "--json"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.err, "Stack is down.\n");
  EXPECT_NE(down.out.find("\"text\":\"Removed\""), std::string::npos) << down.out;
}

}  // namespace
}  // namespace vesk
