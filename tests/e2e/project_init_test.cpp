// project init and project ls as whole processes: on a real engine, a
// fresh checkout with a built web service set up in one command and run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/engine.h"
#include "harness/run_vesk.h"
#include "harness/stack.h"
#include "harness/wait.h"
#include "state/state.h"
#include "support/fs.h"
#include "support/json_out.h"

namespace vesk {
namespace {

using testing::docker;
using testing::read_text;
using testing::RunResult;
using testing::Sandbox;
using testing::write_text;

// Uses lstat, so a dangling symbolic link still counts as present. The checks that nothing was
// written would otherwise miss one. If lstat fails for some other reason, the path counts as
// absent too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A parse failure is recorded with EXPECT, so the caller carries on with whatever v holds; the
// offending text is in the failure message.
json::Value parsed(const std::string& text) {
  json::Value v;
  std::string err;
  EXPECT_TRUE(json::parse(text, v, err)) << text;
  return v;
}

// Keeps the iteration order, so comparing the result with a list checks the order of the JSON
// members as well as their names.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ProjectInitStack : public ::testing::Test {
 protected:
  // The name is assigned only once the stack is up. TearDown relies on that: GoogleTest runs it
  // even when SetUp stops early, and an empty name then means there is no project to take down.
  void SetUp() override {
    REQUIRE_ENGINE();
    REQUIRE_NO_STACK();
    home = sb.root() + "/vesk-home";
    sb.env["VESK_HOME"] = home;
    ASSERT_TRUE(stack.install(sb, home));
    // With --wait Compose returns once both services are running or healthy, so init can create
    // its database straight away without a retry here.
    auto up = stack.compose({"up", "-d", "--wait", "lb", "db"});
    ASSERT_EQ(up.exit_code, 0) << up.err;

    // Upper case and a space, so the name has to be derived.
    name = "vpi" + std::to_string(::getpid()) + "-shop";
    // With process id 4242 the directory is "VPI4242 Shop" and the derived project name must come
    // out as "vpi4242-shop". The id keeps the Compose names of parallel or earlier runs apart.
    checkout = sb.root() + "/src/VPI" + std::to_string(::getpid()) + " Shop";
    ASSERT_TRUE(fs::mkdir_all(checkout + "/web", 0755).ok());
    // The two variables are expanded by the shell inside the container at start, not during the
    // build, so the page shows the environment the running service was given. The exec makes httpd
    // the container's main process in place of the shell.
    write_text(checkout + "/web/Dockerfile",
               "FROM vesk-test/busybox:1\n"
               "CMD [\"sh\", \"-c\", \"mkdir -p /www && echo \\\"$APP_URL $DATABASE_URL\\\" > /www/index.html && "
               "exec httpd -f -p 8080 -h /www\"]\n");
    // The port is exposed but not published, and init has to find 8080 from that alone. The short
    // grace period keeps down and recreation quick.
    write_text(checkout + "/compose.yml",
               "services:\n"
               "  web:\n"
               "    build: ./web\n"
               "    expose: ['8080']\n"
               "    stop_grace_period: 1s\n");
  }

  void TearDown() override {
    if (!name.empty()) {
      docker({"compose", "-p", name, "down", "--volumes", "--timeout", "1"});
      // Compose names the image it builds after project and service, and down leaves images in
      // place, so this one is removed by name.
      docker({"image", "rm", "-f", name + "-web"});
    }
    // The stack goes last because the project's container is attached to the vesk network, and
    // Docker refuses to remove a network that is still in use.
    stack.remove();
  }

  Sandbox sb;
  testing::OwnStack stack;
  std::string home, name, checkout;
};

TEST_F(ProjectInitStack, InitThenUpThenList) {
  const std::string central = home + "/projects/" + name;
  sb.cwd = checkout;

  RunResult init = sb.run({"project", "init", "--json"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  json::Value doc = parsed(init.out);
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"project", "url", "path", "service", "port", "database", "bucket",
                                                 "dry_run", "files", "notes"}));
  EXPECT_EQ(doc["project"], name);
  EXPECT_EQ(doc["url"], "https://" + name + ".vesk.test");
  EXPECT_EQ(doc["path"], checkout);
  EXPECT_EQ(doc["service"], "web");
  EXPECT_EQ(doc["port"], 8080);
  EXPECT_EQ(doc["database"], name);
  EXPECT_TRUE(doc["bucket"].is_null());
  // The count is asserted first because the loop below would pass on an empty list.
  ASSERT_EQ(doc["files"].size(), 4u);
  for (const auto& f : doc["files"]) EXPECT_EQ(f["status"], "written") << f["path"];

  // The database exists and its password is the one in the env file.
  auto st = state::Manager{home + "/state.json", ""}.readUnlocked();
  ASSERT_TRUE(st.ok());
  // Asserted before the lookup by name: operator[] on a map would quietly insert an empty record,
  // and the expected URL would then be built from an empty password.
  ASSERT_EQ(st->Databases.count(name), 1u);
  const std::string dbURL =
      "postgres://" + name + ":" + st->Databases[name].Password + "@db:5432/" + name + "?sslmode=disable";
  // The newline in the search text pins the end of the value, so a longer URL with extra
  // parameters does not match.
  EXPECT_NE(read_text(central + "/env").find("DATABASE_URL=" + dbURL + "\n"), std::string::npos);
  const std::string stateAfterInit = read_text(home + "/state.json");

  // A second run changes nothing, in text too.
  RunResult again = sb.run({"project", "init"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("  up to date      " + central + "/env\n"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("written"), std::string::npos) << again.out;
  // The state file is compared as a whole, so a second run that generated a new password or
  // rewrote a record would show up here.
  EXPECT_EQ(read_text(home + "/state.json"), stateAfterInit);

  // Up at once: the container is on the vesk network and answers there.
  RunResult up = sb.run({"project", "up"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_TRUE(up.err.ends_with("Project '" + name + "' is up.\n")) << up.err;
  std::string page;
  // The web server may not be listening yet when up returns, so the page is fetched until
  // something comes back. The result of the wait is not checked: if it runs out, page is empty and
  // the comparison below reports it.
  testing::eventually([&] {
    // The request is made from inside the load balancer's container, which proves the name
    // resolves over the shared network; the host could not reach the unpublished port by that
    // name.
    page = trimmed(docker({"exec", "vesk-lb-1", "wget", "-qO-", "http://" + name + "-web-1:8080/"}).out);
    return !page.empty();
  });
  EXPECT_EQ(page, "https://" + name + ".vesk.test " + dbURL);
  EXPECT_EQ(sb.run({"project", "url"}).out, "https://" + name + ".vesk.test\n");

  // ls: the project with its URL, database, running state and a fork.
  st = state::Manager{home + "/state.json", ""}.readUnlocked();
  ASSERT_TRUE(st.ok());
  // The fork is written straight into the state instead of being created by a command, so ls can
  // be tested without a second worktree. Its second field names the parent project, which is how
  // ls comes to list it there.
  st->Forks["feature-x-b4e1d2"] = {"feature-x-b4e1d2", name, checkout + "-wt", "feature_x_b4e1d2",
                                   home + "/projects/feature-x-b4e1d2", "feature-x-b4e1d2.vesk.test", {}, {}};
  ASSERT_TRUE((state::Manager{home + "/state.json", ""}.Write(*st).ok()));
  ASSERT_TRUE(fs::mkdir_all(home + "/projects/feature-x-b4e1d2", 0755).ok());
  RunResult ls = sb.run({"project", "ls", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  json::Value list = parsed(ls.out);
  // The projects directory now holds two directories, the project's and the fork's. One entry
  // means the fork is shown under its parent and not as a project of its own.
  ASSERT_EQ(list.size(), 1u) << ls.out;
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"name", "path", "url", "running", "database", "bucket", "forks"}));
  EXPECT_EQ(list[0]["name"], name);
  EXPECT_EQ(list[0]["path"], checkout);
  EXPECT_EQ(list[0]["url"], "https://" + name + ".vesk.test");
  EXPECT_EQ(list[0]["running"], true);
  EXPECT_EQ(list[0]["database"], name);
  EXPECT_TRUE(list[0]["bucket"].is_null());
  EXPECT_EQ(list[0]["forks"], json::Value::array({"feature-x-b4e1d2"}));

  ASSERT_EQ(sb.run({"project", "down"}).exit_code, 0);
  // A stopped project stays in the list; it is the running flag that changes.
  EXPECT_EQ(parsed(sb.run({"project", "ls", "--json"}).out)[0]["running"], false);
}

// A project's own db stays its own: off the vesk network, so another
// project resolving db there reaches the shared Postgres every time; and a
// configuration that puts its db on vesk anyway is refused before Compose
// starts anything.
TEST_F(ProjectInitStack, OwnDatabaseNeverShadowsTheSharedOne) {
  const std::string pid = std::to_string(::getpid());
  const std::string own = "vpi" + pid + "-own", other = "vpi" + pid + "-other", rogue = "vpi" + pid + "-rogue";
  // Indented by four spaces so that it can be pasted under any service key in the compose texts
  // below.
  const std::string busybox =
      "    image: vesk-test/busybox:1\n    command: ['sleep', '3600']\n    stop_grace_period: 1s\n";
  // One project with a private db, one with none that looks up the shared db, and one whose db
  // joins the vesk network explicitly.
  struct Project {
    std::string name, compose;
  } projects[] = {
      {own, "services:\n  web:\n" + busybox + "    expose: ['8080']\n  db:\n" + busybox},
      {other, "services:\n  web:\n" + busybox + "    expose: ['8080']\n"},
      {rogue, "services:\n  web:\n" + busybox + "    expose: ['8080']\n  db:\n" + busybox +
                  "    networks: [vesk]\nnetworks:\n  vesk:\n    external: true\n"},
  };
  // A destructor also runs when an ASSERT leaves the test early, and it runs before TearDown, so
  // these containers are off the vesk network by the time the stack is removed.
  struct Cleanup {
    std::vector<std::string> names;
    ~Cleanup() {
      for (const auto& n : names) docker({"compose", "-p", n, "down", "--timeout", "1"});
    }
  } cleanup{{own, other, rogue}};
  for (const auto& p : projects) {
    const std::string dir = sb.root() + "/src/" + p.name;
    ASSERT_TRUE(fs::mkdir_all(dir, 0755).ok());
    write_text(dir + "/compose.yml", p.compose);
    sb.cwd = dir;
    // Two of the projects have two services, so the one to route has to be named. No database is
    // provisioned because this test is about the name db, not about what is stored.
    RunResult init = sb.run({"project", "init", "--no-db", "--service", "web"});
    ASSERT_EQ(init.exit_code, 0) << init.err;
  }

  sb.cwd = sb.root() + "/src/" + rogue;
  RunResult refused = sb.run({"project", "up"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("service \"db\" joins the vesk network in " + sb.cwd + "/compose.yml"),
            std::string::npos)
      << refused.err;
  // With -a stopped and merely created containers are listed too, so empty output means Compose
  // created none.
  EXPECT_EQ(docker({"ps", "-aq", "--filter", "label=com.docker.compose.project=" + rogue}).out, "");

  // The project with its own db comes up first and stays up, so its container could answer the
  // lookups made from the other one.
  for (const auto& joined : {own, other}) {
    sb.cwd = sb.root() + "/src/" + joined;
    RunResult up = sb.run({"project", "up"});
    ASSERT_EQ(up.exit_code, 0) << up.err;
  }
  const std::string shared =
      trimmed(docker({"inspect", "-f", "{{(index .NetworkSettings.Networks \"vesk\").IPAddress}}", "vesk-db-1"}).out);
  // An empty address would make the search for "Address: " plus the address match whatever was
  // returned.
  ASSERT_FALSE(shared.empty());
  // When two containers share a name, a single lookup could show the right one by chance, so it is
  // repeated.
  for (int i = 0; i < 20; ++i) {
    auto lookup = docker({"exec", other + "-web-1", "nslookup", "db"});
    ASSERT_EQ(lookup.exit_code, 0) << lookup.err;
    // The answers follow the "Name:" line; only the shared address may be there.
    const std::string answers = lookup.out.substr(lookup.out.find("Name:"));
    EXPECT_NE(answers.find("Address: " + shared), std::string::npos) << lookup.out;
    // The inner search finds the first address and the outer one starts one character later, so a
    // hit would be a second answer for db.
    EXPECT_EQ(answers.find("Address: ", answers.find("Address: ") + 1), std::string::npos) << lookup.out;
  }
}

// Refusals need no engine: two services and no --service is a clear error
// and nothing is provisioned or written; a dry run writes nothing either.
TEST(ProjectInitCLI, RefusalsAndDryRunWriteNothing) {
  Sandbox sb;
  const std::string home = sb.root() + "/vesk-home", checkout = sb.root() + "/src/shop";
  sb.env["VESK_HOME"] = home;
  ASSERT_TRUE(fs::mkdir_all(checkout, 0755).ok());
  write_text(checkout + "/compose.yml",
             "services:\n  web:\n    image: x\n    expose: ['8080']\n  worker:\n    image: x\n");
  sb.cwd = checkout;
  RunResult r = sb.run({"project", "init"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string msg = "the project has 2 services (web, worker); pass --service to choose the one to route";
  EXPECT_EQ(r.err, "Error: " + msg + "\n");
  EXPECT_EQ(r.out, "");

  // The dry run uses the same checkout that was just refused, now with the service named, so the
  // checks below cover both runs.
  RunResult dry = sb.run({"project", "init", "--service", "web", "--bucket", "--dry-run"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "Dry run \u2014 no changes made.\n\n"
                     "Project: shop\nURL:     https://shop.vesk.test\nRoutes:  web port 8080\n"
                     "Database: shop\nBucket:   shop\nFiles:\n"
                     "  would write     " + home + "/projects/shop/env\n"
                     "  would write     " + home + "/projects/shop/compose.vesk.yml\n"
                     "  would write     " + checkout + "/vesk.yml\n"
                     "  would write     " + checkout + "/.gitignore\n");

  EXPECT_FALSE(exists(checkout + "/vesk.yml"));
  EXPECT_FALSE(exists(checkout + "/.gitignore"));
  EXPECT_FALSE(exists(home + "/projects"));
  EXPECT_FALSE(exists(home + "/state.json"));
}

// What init and ls tell a user: the choice cut to a line, the volumes a new
// name leaves behind, every file of a dry run that meets a conflict, and the
// records when no engine answers.
TEST(ProjectInitCLI, ReportsWhatTheUserMustKnow) {
  Sandbox sb;
  const std::string home = sb.root() + "/vesk-home", checkout = sb.root() + "/src/Big Shop";
  sb.env["VESK_HOME"] = home;
  // Nothing listens on this socket path, so the engine is out of reach even on a machine that has
  // one running.
  sb.env["DOCKER_HOST"] = "unix://" + sb.root() + "/no-engine.sock";
  ASSERT_TRUE(fs::mkdir_all(checkout, 0755).ok());
  std::string compose = "services:\n";
  // Eleven workers plus web make 12 services. The message names three of them, which leaves "and 9
  // more". The leading zero gives the names equal length.
  for (int i = 1; i <= 11; ++i) compose += "  worker-number-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":\n    image: x\n";
  // web is defined last but is the one service with a published port, so its first place in the
  // message cannot come from file order.
  compose += "  web:\n    image: x\n    ports: ['8080:3000']\n    volumes: ['data:/data']\nvolumes:\n  data: {}\n";
  write_text(checkout + "/compose.yaml", compose);
  sb.cwd = checkout;

  // The one publishing a port comes first.
  RunResult choose = sb.run({"project", "init"});
  EXPECT_EQ(choose.exit_code, 1);
  EXPECT_EQ(choose.err, "Error: the project has 12 services (web, worker-number-01, worker-number-02, and 9 more); "
                        "pass --service to choose the one to route\n");

  RunResult init = sb.run({"project", "init", "--service", "web", "--no-db"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  // For the directory "Big Shop" Compose drops the space and gets "bigshop", while init derives
  // "big-shop". Compose prefixes volume names with the project name, so data under the new name is
  // a different, empty volume.
  EXPECT_NE(init.out.find("Notes:\n  - Compose ran this checkout as project \"bigshop\"; as project \"big-shop\" its "
                          "volumes (data) start empty: to keep their data, run init again with --name bigshop.\n"),
            std::string::npos)
      << init.out;

  const std::string overlay = home + "/projects/big-shop/compose.vesk.yml";
  // A trailing comment leaves the YAML meaning the same but changes the bytes, which is enough to
  // count as an edit by the user.
  write_text(overlay, read_text(overlay) + "# mine\n");
  // No --service is given although the checkout has 12 services: the earlier init has settled the
  // choice. The conflict makes the exit code 1, yet the full list of files still reaches standard
  // output.
  RunResult dry = sb.run({"project", "init", "--no-db", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 1);
  EXPECT_NE(dry.out.find("Files:\n"
                         "  up to date      " + home + "/projects/big-shop/env\n"
                         "  would conflict  " + overlay + "\n"
                         "  up to date      " + checkout + "/vesk.yml\n"
                         "  up to date      " + checkout + "/.gitignore\n"),
            std::string::npos)
      << dry.out;
  EXPECT_EQ(dry.err, "Error: " + overlay + " already exists and differs from what vesk project init generates "
                     "(use --force to overwrite)\n");

  for (bool asJSON : {false, true}) {
    RunResult ls = asJSON ? sb.run({"project", "ls", "--json"}) : sb.run({"project", "ls"});
    ASSERT_EQ(ls.exit_code, 0) << ls.err;
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the newline count it allows exactly one line, the warning.
    EXPECT_EQ(ls.err.rfind("Warning: cannot tell which projects run: ", 0), 0u) << ls.err;
    EXPECT_EQ(std::count(ls.err.begin(), ls.err.end(), '\n'), 1) << ls.err;
    if (asJSON) {
      json::Value list = parsed(ls.out);
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["name"], "big-shop");
      // Null stands for unknown and is kept apart from false, which would claim that the project
      // is stopped.
      EXPECT_TRUE(list[0]["running"].is_null());
    } else {
      EXPECT_NE(ls.out.find("big-shop  unknown  https://big-shop.vesk.test"), std::string::npos) << ls.out;
    }
  }
}

}  // namespace
}  // namespace vesk
