// The shared stack against a real Docker engine and Compose, on the local
// test images (scripts/testbed.sh).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

#include <functional>

#include <yaml-cpp/yaml.h>

#include "dockercompose/plugin.h"
#include "harness/engine.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "harness/wait.h"
#include "support/embed.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk {
namespace {

using testing::docker;
using testing::lines;
using testing::RunResult;
using testing::Sandbox;
using testing::stackResources;

// gtest builds a new fixture object for each test, so every test has its own sandbox, vesk home
// and stack. Tests act through sb.run and then ask docker directly what really happened, so a
// wrong report from vesk cannot hide a wrong state.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ENGINE();
    // The stack runs under its fixed project and network names, so a test
    // can only run where none exists, and removes only what it started.
    REQUIRE_NO_STACK();
    // A home away from ~/.config/vesk: the stack must mount its directories.
    home = sb.root() + "/vesk-home";
    // Runs through sb get their home from this variable. UpStatusAndDown later checks that
    // data/postgres appears under it and that ~/.config is still missing.
    sb.env["VESK_HOME"] = home;
    // A fatal failure here keeps gtest from running the test body, but TearDown still runs.
    ASSERT_TRUE(stack.install(sb, home));
  }

  void TearDown() override {
    // Bare containers go first: one of them may be attached to the stack's network, and Docker
    // does not remove a network with a running container on it. The list is empty when SetUp
    // stopped early.
    for (const auto& name : created) docker({"rm", "-f", name});
    stack.remove();
  }

  // Runs a bare container for the test and removes it afterwards.
  int runContainer(const std::string& name, std::vector<std::string> args) {
    // The first argument is the docker subcommand and must be there, as the name goes right after
    // it: {"run", "-d", ...} becomes {"run", "--name", name, "-d", ...}.
    args.insert(args.begin() + 1, {"--name", name});
    auto r = docker(std::move(args));
    // Recorded only on success, so a name that already belongs to another container does not get
    // that container deleted in TearDown.
    if (r.exit_code == 0) created.push_back(name);
    return r.exit_code;
  }

  // Polls until status exits with 0. The last result is returned even when that never happens, so
  // callers must check exit_code themselves.
  RunResult statusJSONWhenHealthy() {
    RunResult r;
    testing::eventually([&] { return (r = sb.run({"status", "--json"})).exit_code == 0; },
                        std::chrono::milliseconds(500));
    return r;
  }

  Sandbox sb;
  std::string home;
  testing::OwnStack stack;
  std::vector<std::string> created;  // bare containers of the test
};

// The fixture's own set-up and tear-down, run inside another test.
class StackFixtureProbe : public StackTest {
 public:
  // TestBody is pure virtual in gtest, so the probe needs one to be instantiated. The using lines
  // make the protected SetUp and TearDown callable from StackGuard.
  void TestBody() override {}
  using StackTest::SetUp;
  using StackTest::TearDown;
};

// The db check passes only once the server takes TCP connections: on a
// fresh data directory the image first runs a server on its socket alone
// while it initialises, and a command right after "up" met nothing there.
TEST(StackDbCheck, PassesOnlyOnceTheServerTakesTCPConnections) {
  REQUIRE_ENGINE();
  std::string check;
  for (const auto& f : embed::stack_assets()) {
    // The check is read from the embedded compose.yml, so the test runs the very command the stack
    // uses. Entry 0 of a Compose test list names its form; entry 1 is the command.
    if (f.path == "compose.yml")
      check = YAML::Load(std::string(f.data))["services"]["db"]["healthcheck"]["test"][1].as<std::string>();
  }
  ASSERT_FALSE(check.empty());
  const std::string base = "vesk-test-dbcheck-" + std::to_string(::getpid());
  // Its destructor also runs when a failed ASSERT leaves the test early. The -v removes the
  // anonymous volumes along with the containers.
  struct Removed {
    std::vector<std::string> names;
    ~Removed() {
      for (const auto& n : names) docker({"rm", "-f", "-v", n});
    }
  } removed;
  auto start = [&](const std::string& name, std::vector<std::string> serverArgs) {
    // Whatever stands after the image name goes to the container as its arguments, which is why
    // serverArgs are appended last.
    std::vector<std::string> args = {"run", "-d", "--name", name, "-e", "POSTGRES_USER=vesk",
                                     "-e", "POSTGRES_PASSWORD=check", "vesk-test/postgres:15"};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    auto r = docker(args);
    // Recorded before the wait, so a server that never becomes ready is removed too.
    if (r.exit_code == 0) removed.names.push_back(name);
    return r.exit_code == 0 && testing::eventually([&] {
             // Without a host, pg_isready asks over the Unix socket, so this passes for both the
             // socket-only server and the one with TCP.
             return docker({"exec", name, "pg_isready", "-U", "vesk"}).exit_code == 0;
           });
  };
  // Up on its socket only, as during the first start's initialisation.
  ASSERT_TRUE(start(base + "-socket", {"-c", "listen_addresses="}));
  // One try is enough: start has already seen this server answer on its socket, so a failure here
  // does not come from a server that is still starting.
  EXPECT_NE(docker({"exec", base + "-socket", "sh", "-c", check}).exit_code, 0);
  ASSERT_TRUE(start(base + "-tcp", {}));
  // Polled, because start may have been answered by the socket-only server of the initialisation,
  // before TCP is open.
  EXPECT_TRUE(testing::eventually([&] { return docker({"exec", base + "-tcp", "sh", "-c", check}).exit_code == 0; }));
}

TEST(StackGuard, LeavesAStackItDidNotStartAlone) {
  REQUIRE_ENGINE();
  if (!stackResources().empty()) GTEST_SKIP() << "*** SKIPPED: a 'vesk' stack exists ***";
  // Created but never started: the two labels alone make it count as part of a "vesk" project that
  // belongs to another directory.
  ASSERT_EQ(docker({"create", "--name", "vtest-foreign-1", "--label", "com.docker.compose.project=vesk", "--label",
                    "com.docker.compose.project.working_dir=/srv/theirs", "vesk-test/busybox:1", "true"})
                .exit_code,
            0);
  // Even where the engine tests must run, someone else's stack is kept.
  const char* was = std::getenv("VESK_TESTBED");
  // Copied before setenv, which may invalidate the pointer getenv returned. From here on, the
  // pointer only tells whether the variable was set.
  std::string saved = was ? was : "";
  ::setenv("VESK_TESTBED", "1", 1);
  ::testing::TestPartResultArray reported;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
    // The calls are made by hand in gtest's order, with TearDown following a SetUp that gave up.
    // While the reporter is in scope, failures land in the array instead of failing this test.
    StackFixtureProbe probe;
    probe.SetUp();
    probe.TearDown();
  }
  // A variable that was unset must be removed again, since set but empty is a different state for
  // later tests.
  if (was) {
    ::setenv("VESK_TESTBED", saved.c_str(), 1);
  } else {
    ::unsetenv("VESK_TESTBED");
  }
  // The result is stored and the container removed before anything is asserted, so a failing check
  // cannot leave the container behind and block the other stack tests.
  bool kept = docker({"inspect", "vtest-foreign-1"}).exit_code == 0;
  docker({"rm", "-f", "vtest-foreign-1"});
  EXPECT_TRUE(kept);
  // Exactly one failure means that SetUp stopped at the guard and that neither an install nor
  // TearDown reported another. It also makes index 0 below valid.
  ASSERT_EQ(reported.size(), 1);
  EXPECT_NE(std::string(reported.GetTestPartResult(0).message()).find("container vtest-foreign-1 of /srv/theirs"),
            std::string::npos)
      << reported.GetTestPartResult(0).message();
}

// The steps build on each other and cannot be reordered: start, start again, healthy status,
// degraded status, declined removal, down, down with volumes, and status with nothing left.
TEST_F(StackTest, UpStatusAndDown) {
  // A service behind a profile nobody enabled is not part of the stack.
  std::string local = testing::read_text(home + "/compose.local.yml");
  // Inserted just before the top-level volumes key, the text becomes the last entry under
  // services. The list of six names further down shows that it is ignored.
  local.insert(local.find("\nvolumes:"), "\n    debug:\n        image: vesk-test/busybox:1\n        profiles: [debug]\n");
  testing::write_text(home + "/compose.local.yml", local);
  // Standard output is a pipe here: plain progress on standard error.
  RunResult up = sb.run({"up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  EXPECT_NE(up.err.find("\n Container vesk-db-1 Started\n"), std::string::npos) << up.err;
  EXPECT_TRUE(up.err.ends_with("Stack is up.\n")) << up.err;
  // No escape byte means no colour or cursor codes reached the pipe.
  EXPECT_EQ(up.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(fs::kind_of(home + "/data/postgres").value(), fs::Kind::Directory);
  EXPECT_EQ(fs::kind_of(sb.home() + "/.config").value(), fs::Kind::Missing);

  // Again with JSON, whatever the user's Compose settings: every line of
  // standard output is one progress object.
  sb.env["COMPOSE_STATUS_STDOUT"] = "true";
  // These settings stay in sb.env, so the status and down runs that follow have them as well.
  sb.env["COMPOSE_PROGRESS"] = "tty";
  sb.env["COMPOSE_ANSI"] = "always";
  RunResult again = sb.run({"up", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "Stack is up.\n");
  auto events = lines(again.out);
  // Without this check, an empty output would pass the loop unchecked.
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
  // The order is part of the check, and the lines below index into it: 0 is lb, 1 is db.
  EXPECT_EQ(names, (std::vector<std::string>{"lb", "db", "cache", "store", "mail", "sms"}));
  EXPECT_EQ(doc["services"][0]["health"], "");  // lb has no health check
  EXPECT_EQ(doc["services"][1]["health"], "healthy");
  EXPECT_TRUE(doc["projects"].is_array());

  RunResult text = sb.run({"status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.err, "");
  // Compared only up to the Projects section, whose content depends on what else runs on this
  // engine.
  EXPECT_EQ(text.out.substr(0, text.out.find("\nProjects")),
            "Vesk services\n"
            "  \u2713 lb     running\n"
            "  \u2713 db     running (healthy)\n"
            "  \u2713 cache  running (healthy)\n"
            "  \u2713 store  running (healthy)\n"
            "  \u2713 mail   running (healthy)\n"
            "  \u2713 sms    running (healthy)\n");

  // A project of bare containers on the shared network, one never started.
  ASSERT_EQ(runContainer("vtest-web-1", {"run", "-d", "--network", "vesk", "--label", "com.docker.compose.project=vtest",
                                         "--label", "com.docker.compose.service=web", "vesk-test/busybox:1", "sleep",
                                         "1000000"}),
            0);
  // A container that was only created has the state "created", not "exited", and must still count
  // as down.
  ASSERT_EQ(runContainer("vtest-worker-1", {"create", "--label", "com.docker.compose.project=vtest", "--label",
                                            "com.docker.compose.service=worker", "vesk-test/busybox:1", "true"}),
            0);
  ASSERT_EQ(docker({"stop", "--time", "1", "vesk-mail-1"}).exit_code, 0);

  RunResult degraded = sb.run({"status"});
  EXPECT_EQ(degraded.exit_code, 1);
  // Only mail is counted: the worker of vtest is down too, but it belongs to a project and not to
  // the six services.
  EXPECT_EQ(degraded.err, "1 of 6 services not running. Run 'vesk up' to start them.\n");
  EXPECT_NE(degraded.out.find("  \u2717 mail   exited\n"), std::string::npos) << degraded.out;
  EXPECT_NE(degraded.out.find("\nProjects\n"), std::string::npos);
  EXPECT_NE(degraded.out.find("  \u2713 vtest  \u2713 web, \u2717 worker\n"), std::string::npos) << degraded.out;

  RunResult dj = sb.run({"status", "--json"});
  EXPECT_EQ(dj.exit_code, 1);
  ASSERT_TRUE(json::parse(dj.out, doc, perr));
  EXPECT_EQ(doc["overall_healthy"], false);
  // Other projects on the engine are skipped, so found is what catches a missing vtest, which
  // would otherwise pass unnoticed.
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
    // Only a full lower-case "yes" confirms; "YES" and "y" count as a refusal, which is no error
    // and exits with 0.
    RunResult declined = sb.run({"down", "-v"}, answer);
    EXPECT_EQ(declined.exit_code, 0);
    EXPECT_EQ(declined.err,
              "This will permanently delete the stack's Docker volumes (the cache's data and any volume "
              "compose.local.yml adds).\nDatabases and buckets under " +
                  home + "/data are kept.\nType 'yes' to confirm: Aborted.\n");
  }
  // No input at all is different from a refusal: the prompt meets the end of input and the command
  // fails with 1.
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

  // The containers are already gone here, so this also shows that volumes are removed when the
  // stack is down.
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
  // No input is given, so a prompt would end in the EOF error seen in UpStatusAndDown. With --json
  // the progress goes to standard output and only the closing line stays on standard error.
  RunResult down = sb.run({"down", "--volumes", "--yes", "--json"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.err, "Stack is down.\n");
  EXPECT_NE(down.out.find("\"text\":\"Removed\""), std::string::npos) << down.out;
}

TEST_F(StackTest, UpRunsComposeOnlyWhenItWouldChangeSomething) {
  // Compose through a wrapper that counts its runs.
  const std::string real =
      dockercompose::findComposePlugin(sb.home() + "/.docker", dockercompose::defaultSystemPluginDirs());
  ASSERT_FALSE(real.empty()) << "no Compose plugin installed";
  const std::string plugins = sb.root() + "/plugins", log = sb.root() + "/compose-runs";
  ASSERT_TRUE(fs::mkdir_all(plugins, 0755).ok());
  // The wrapper adds one line to the log per run, then exec hands over to the real plugin with the
  // same arguments, so its exit status comes back unchanged. The paths stand in single quotes and
  // must not contain one.
  testing::write_text(plugins + "/docker-compose", "#!/bin/sh\necho run >>'" + log + "'\nexec '" + real + "' \"$@\"\n");
  ASSERT_EQ(::chmod((plugins + "/docker-compose").c_str(), 0755), 0);
  sb.env["VESK_TEST_DOCKER_PLUGIN_DIRS"] = plugins;
  auto composeRuns = [&] {
    // The log does not exist until the wrapper first runs, which counts as 0.
    auto text = fs::read_file(log);
    return text.ok() ? lines(*text).size() : 0;
  };

  // mail runs from a tag of the test's own, which the test moves.
  const std::string tag = "vtest-up/moving:1";
  ASSERT_EQ(docker({"tag", "vesk-test/busybox:1", tag}).exit_code, 0);
  // The destructor runs at the end of the test body, before TearDown. It only drops the tag, as
  // the image keeps its vesk-test name.
  struct Untag {
    std::string tag;
    ~Untag() { docker({"rmi", tag}); }
  } untag{tag};
  std::string local = testing::read_text(home + "/compose.local.yml");
  // The search starts at the mail service, so another service with the same image is left alone.
  // 26 is the length of "image: vesk-test/busybox:1".
  local.replace(local.find("image: vesk-test/busybox:1", local.find("    mail:")), 26, "image: " + tag);
  testing::write_text(home + "/compose.local.yml", local);

  auto idOf = [](const std::string& container, const char* field) {
    // The output keeps its final newline, hence "running\n" in the checks below.
    return docker({"inspect", "--format", field, container}).out;
  };
  // apply makes the change, runs says whether the next up must start Compose, and check looks at
  // the outcome after that up.
  struct Case {
    const char* change;
    std::function<void()> apply;
    bool runs;
    std::function<void()> check = [] {};
  };
  // Filled in by apply and compared in check, once up has had its chance to replace the container.
  std::string store_id, mail_image;
  // Each case starts from the state the one before it left, so the order matters. The "nothing"
  // cases after a change show that up has taken note of it and does not run Compose for it again.
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"compose.local.yml", [&] { testing::write_text(home + "/compose.local.yml", local + "# edited\n"); }, true},
      {"nothing since that up", [] {}, false},
      {"a variable the files read",
       [&] {
         store_id = idOf("vesk-store-1", "{{.Id}}");
         sb.env["MINIO_ROOT_PASSWORD"] = "another-secret";
       },
       true, [&] { EXPECT_NE(idOf("vesk-store-1", "{{.Id}}"), store_id); }},
      {"a stopped container", [] { ASSERT_EQ(docker({"stop", "--time", "1", "vesk-mail-1"}).exit_code, 0); }, true,
       [&] { EXPECT_EQ(idOf("vesk-mail-1", "{{.State.Status}}"), "running\n"); }},
      {"a removed container", [] { ASSERT_EQ(docker({"rm", "-f", "vesk-sms-1"}).exit_code, 0); }, true,
       [&] { EXPECT_EQ(idOf("vesk-sms-1", "{{.State.Status}}"), "running\n"); }},
      {"a tag moved to another image",
       [&] {
         mail_image = idOf("vesk-mail-1", "{{.Image}}");
         ASSERT_EQ(docker({"tag", "vesk-test/postgres:15", tag}).exit_code, 0);
       },
       true, [&] { EXPECT_NE(idOf("vesk-mail-1", "{{.Image}}"), mail_image); }},
      {"nothing at the end", [] {}, false},
  };
  // Brings the stack up outside the table, so that the first "nothing" case has a running stack to
  // leave alone.
  RunResult first = sb.run({"up"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Compose is skipped only for a stack whose services are all healthy.
    ASSERT_EQ(statusJSONWhenHealthy().exit_code, 0);
    // Counted after the health wait and right before the change, so that the difference comes from
    // the single up below.
    const size_t before = composeRuns();
    c.apply();
    RunResult up = sb.run({"up", "--json"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    EXPECT_EQ(composeRuns(), before + (c.runs ? 1 : 0));
    // No case touches db, so it is reported as running each time, and the output must say so even
    // when Compose was not run.
    EXPECT_NE(up.out.find(R"({"id":"Container vesk-db-1","status":"Done","text":"Running"})"), std::string::npos)
        << up.out;
    EXPECT_EQ(up.err, "Stack is up.\n");
    c.check();
  }
}

}  // namespace
}  // namespace vesk
