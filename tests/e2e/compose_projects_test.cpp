// Real projects' Compose setups (tests/fixtures/compose-projects) joining
// vesk: init in one command, a second init that changes nothing, and the
// exact Compose invocation of `project up`, recorded by a stand-in Compose
// plugin and handed to the real `docker compose config`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "harness/fake_engine.h"
#include "harness/run_vesk.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/subprocess.h"

namespace vesk {
namespace {

using testing::RunResult;
using testing::Sandbox;

const std::string kFixtures = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/compose-projects";
const std::set<std::string> kShared = {"lb", "db", "cache", "store", "mail", "sms"};
const std::set<std::string> kHeld = {"80", "443", "5432", "6379", "9000"};

json::Value parsed(const std::string& text) {
  json::Value v;
  std::string err;
  EXPECT_TRUE(json::parse(text, v, err)) << err << "\n" << text;
  return v;
}

std::string notesOf(const json::Value& init) {
  std::string out;
  if (init.contains("notes"))
    for (const auto& n : init["notes"]) out += n.get<std::string>() + "\n";
  return out;
}

// `docker compose ... config --format json` in dir; null when Compose is missing.
json::Value composeConfig(const std::string& dir, std::vector<std::string> globals) {
  std::vector<std::string> argv = {"docker", "compose"};
  argv.insert(argv.end(), globals.begin(), globals.end());
  for (const char* a : {"config", "--format", "json"}) argv.push_back(a);
  proc::Options opt;
  opt.cwd = dir;
  auto r = proc::run(argv, opt);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return nullptr;
  EXPECT_EQ(r->exit_code, 0) << dir << ": " << r->err;
  return r->exit_code == 0 ? parsed(r->out) : json::Value(nullptr);
}

class ComposeProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    if (proc::find_program("docker").empty()) GTEST_SKIP() << "no docker client for Compose's own config";
    sb.env["VESK_HOME"] = home = sb.root() + "/vesk-home";
    ASSERT_EQ(sb.run({"install"}).exit_code, 0);
    // Compose is a stand-in that records its arguments; the engine says the
    // router runs. Nothing real is started.
    const std::string bin = sb.root() + "/bin";
    ASSERT_TRUE(fs::mkdir_all(bin, 0755).ok());
    testing::write_text(bin + "/docker", "#!/bin/sh\nexit 97\n");
    ::chmod((bin + "/docker").c_str(), 0755);
    sb.env["PATH"] = bin;
    sb.env["VESK_TEST_DOCKER_PLUGIN_DIRS"] = sb.root() + "/no-plugins";
    const std::string plugin = sb.home() + "/.docker/cli-plugins/docker-compose";
    ASSERT_TRUE(fs::mkdir_all(sb.home() + "/.docker/cli-plugins", 0755).ok());
    testing::write_text(plugin,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = docker-cli-plugin-metadata ]; then\n"
                        "  echo '{\"SchemaVersion\":\"0.1.0\",\"Vendor\":\"test\",\"Version\":\"2.40.3\"}'; exit 0\n"
                        "fi\n"
                        "printf '%s\\n' \"$@\" > '" + sb.root() + "/plugin.args'\n");
    ::chmod(plugin.c_str(), 0755);
    engine = std::make_unique<testing::FakeEngine>(sb.root() + "/engine.sock", testing::kRunningRouter);
    sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/engine.sock";
    expectations = parsed(testing::read_text(kFixtures + "/expectations.json"));
  }

  // A fresh copy of a fixture as a checkout.
  std::string checkout(const std::string& name) {
    std::string dir = sb.root() + "/src/" + name;
    std::filesystem::create_directories(sb.root() + "/src");
    std::filesystem::copy(kFixtures + "/" + name, dir, std::filesystem::copy_options::recursive);
    return dir;
  }

  // The global flags `project up` gave Compose.
  std::vector<std::string> upGlobals() {
    std::vector<std::string> args;
    std::istringstream lines(testing::read_text(sb.root() + "/plugin.args"));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    std::vector<std::string> globals;
    for (size_t i = 1; i < args.size() && args[i] != "--progress" && args[i] != "up"; ++i) globals.push_back(args[i]);
    return globals;
  }

  Sandbox sb;
  std::string home;
  std::unique_ptr<testing::FakeEngine> engine;
  json::Value expectations;
};

TEST_F(ComposeProjects, JoinInOneCommandAndRunAsComposeWould) {
  for (const auto& [name, want] : expectations.items()) {
    SCOPED_TRACE(name);
    const std::string dir = checkout(name);
    sb.cwd = dir;
    std::vector<std::string> args = {"project", "init", "--no-db", "--json"};
    if (!want["service"].is_null()) args.insert(args.end(), {"--service", want["service"].get<std::string>()});
    if (want.contains("args"))
      for (const auto& a : want["args"]) args.push_back(a.get<std::string>());
    RunResult init = sb.run(args);
    if (want.contains("refused")) {
      EXPECT_EQ(init.exit_code, 1) << init.out;
      EXPECT_FALSE(std::filesystem::exists(dir + "/vesk.yml"));
      continue;
    }
    ASSERT_EQ(init.exit_code, 0) << init.err;
    json::Value doc = parsed(init.out);
    const std::string project = doc["project"];
    EXPECT_EQ(doc["port"], want["port"]);
    if (!want["service"].is_null()) {
      EXPECT_EQ(doc["service"], want["service"]);
    }
    const std::string notes = notesOf(doc);
    for (const char* list : {"replaced", "dropped_ports", "shared_names"})
      for (const auto& svc : want[list])
        EXPECT_NE(notes.find("service " + svc.get<std::string>() + " "), std::string::npos) << list << ": " << svc;

    // A second init without flags keeps the route and changes nothing.
    RunResult again = sb.run({"project", "init", "--no-db", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    for (const auto& f : parsed(again.out)["files"]) EXPECT_EQ(f["status"], "up to date") << f["path"];

    RunResult up = sb.run({"project", "up"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
    json::Value own = composeConfig(dir, {});
    json::Value joined = composeConfig(dir, upGlobals());
    ASSERT_FALSE(own.is_null() || joined.is_null());

    // Every service of the project's own configuration, with its image,
    // container ports and its own environment values; none named like a
    // shared service on vesk; nothing on the stack's host ports.
    ASSERT_EQ(joined["services"].size(), own["services"].size());
    std::set<std::string> networkMode;
    if (want.contains("network_mode"))
      for (const auto& s : want["network_mode"]) networkMode.insert(s);
    for (const auto& [svc, def] : joined["services"].items()) {
      SCOPED_TRACE(svc);
      ASSERT_TRUE(own["services"].contains(svc));
      const json::Value& mine = own["services"][svc];
      EXPECT_EQ(def.value("image", ""), mine.value("image", ""));
      std::string container = def.value("container_name", "");
      bool onVesk = def.contains("networks") && def["networks"].contains("vesk");
      EXPECT_FALSE(onVesk && (kShared.count(svc) || kShared.count(container)));
      if (doc["service"].is_string() && svc == doc["service"].get<std::string>()) {
        EXPECT_TRUE(onVesk);
      }
      if (networkMode.count(svc)) {
        EXPECT_FALSE(def.contains("networks"));
      }
      for (const auto& p : def.value("ports", json::Value::array())) {
        if (p.value("protocol", "tcp") == "tcp") {
          EXPECT_EQ(kHeld.count(p.value("published", "")), 0u) << p.dump();
        }
      }
      if (!mine.contains("environment")) continue;
      // Where vesk's env file or interpolation takes over a variable, its
      // value is vesk's; a service's own environment keeps the project's.
      for (const auto& [key, value] : mine["environment"].items()) {
        ASSERT_TRUE(def["environment"].contains(key)) << key;
        if (want.contains("vesk_vars") && want["vesk_vars"].value(key, "") != "environment" &&
            want["vesk_vars"].contains(key))
          continue;
        EXPECT_EQ(def["environment"][key], value) << key;
      }
    }
    EXPECT_EQ(joined["name"], project);

    // Other answers a person could give, each alone.
    if (want.contains("other_services")) {
      for (const auto& other : want["other_services"]) {
        RunResult dry = sb.run({"project", "init", "--no-db", "--json", "--dry-run", "--force", "--service",
                                other["service"].get<std::string>()});
        if (other.contains("refused")) {
          EXPECT_NE(dry.err.find(other["refused"].get<std::string>()), std::string::npos) << dry.err;
        } else {
          ASSERT_EQ(dry.exit_code, 0) << dry.err;
          EXPECT_EQ(parsed(dry.out)["port"], other["port"]);
        }
      }
    }
    // A .gitignore with CRLF line ends keeps them.
    const std::string gitignore = testing::read_text(dir + "/.gitignore");
    if (gitignore.find("\r\n") != std::string::npos) {
      EXPECT_NE(gitignore.find("compose.vesk.yml\r\n"), std::string::npos) << gitignore;
    }
  }
}

// A cloned checkout is untrusted: links out of it are not written through,
// and a worktree of a checkout that joined is that project.
TEST_F(ComposeProjects, HostileCheckoutsAndWorktrees) {
  const std::string outside = sb.root() + "/outside";
  testing::write_text(outside, "mine\n");
  for (const char* file : {"vesk.yml", ".gitignore"}) {
    const std::string dir = checkout("umami");
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/" + file).c_str()), 0);
    sb.cwd = dir;
    RunResult r = sb.run({"project", "init", "--no-db", "--service", "umami"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(dir + "/" + file + " is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(testing::read_text(outside), "mine\n");
    std::filesystem::remove_all(dir);
  }

  // Names with line breaks or escapes never reach the overlay.
  sb.cwd = checkout("written-bad-name");
  RunResult bad = sb.run({"project", "init", "--no-db"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("is not one Compose accepts"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;

  // An accented directory name keeps its letters.
  const std::string accented = sb.root() + "/src/\xc3\x9c" "n\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 App";
  std::filesystem::copy(kFixtures + "/umami", accented, std::filesystem::copy_options::recursive);
  sb.cwd = accented;
  RunResult named = sb.run({"project", "init", "--no-db", "--service", "umami", "--dry-run", "--json"});
  ASSERT_EQ(named.exit_code, 0) << named.err;
  EXPECT_EQ(parsed(named.out)["project"], "unicode-app");

  if (proc::find_program("git").empty()) GTEST_SKIP() << "no git";
  const std::string main = checkout("todo-app");
  auto git = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-C", main});
    auto r = proc::run(words);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->exit_code, 0) << r->err;
  };
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-qm", "x"});
  sb.cwd = main;
  ASSERT_EQ(sb.run({"project", "init", "--no-db", "--service", "client"}).exit_code, 0);
  // vesk.yml is not committed: the worktree still joins the same project.
  git({"worktree", "add", "-q", sb.root() + "/src/feature"});
  sb.cwd = sb.root() + "/src/feature";
  RunResult wt = sb.run({"project", "init", "--no-db", "--json"});
  ASSERT_EQ(wt.exit_code, 0) << wt.err;
  json::Value doc = parsed(wt.out);
  EXPECT_EQ(doc["project"], "todo-app");
  EXPECT_EQ(doc["service"], "client");
}

}  // namespace
}  // namespace vesk
