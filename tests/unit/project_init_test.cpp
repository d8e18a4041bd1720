// Setting a checkout up as a project, and listing projects, against
// temporary checkouts and a temporary home. Only runs that need no server
// are here: no database or bucket to create (none asked for, or tracked).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/fixtures.h"
#include "projects/init.h"
#include "state/state.h"
#include "support/embed.h"
#include "support/fs.h"

namespace vesk::projects {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ProjectName, DerivedFromTheDirectory) {
  struct Case {
    const char* base;
    const char* want;  // empty: an error naming --name
  } cases[] = {
      {"myapp", "myapp"},
      {"My App", "my-app"},
      {"my_app.v2", "my-app-v2"},
      {"--Shop__Front--", "shop-front"},
      {"2048", "2048"},
      {"café", "cafe"},
      {"Ünïcödé App", "unicode-app"},
      {"日本", ""},  // no ASCII form: --name
      {"___", ""},
      {"", ""},
      {"ab", ""},             // too short for a bucket
      {"10.0.0.1", "10-0-0-1"},  // dots would make it an address
  };
  for (const auto& c : cases) {
    auto got = deriveProjectName(c.base);
    if (*c.want) {
      ASSERT_TRUE(got.ok()) << c.base << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.base;
    } else {
      EXPECT_FALSE(got.ok()) << c.base << " -> " << *got;
      if (!got.ok()) {
        EXPECT_NE(got.error().message().find("--name"), std::string::npos) << got.error().message();
      }
    }
  }
}

// A long name is cut to what Postgres keeps, not refused.
// Without a bucket an underscore stays, as Compose keeps it in its own name.
TEST(ProjectName, UnderscoresStayWithoutABucket) {
  for (auto [base, want] : {std::pair{"my_app.v2", "my_app-v2"}, std::pair{"ui", "ui"}}) {
    auto got = deriveProjectName(base, WithBucket::No);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(composeDefaultName("My_Shop App"), "my_shopapp");
}

TEST(ProjectName, LongNamesAreCut) {
  auto got = deriveProjectName(std::string(60, 'a') + "-bcdef");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::string(60, 'a') + "-bc");
  auto trailing = deriveProjectName(std::string(62, 'a') + "-b");
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(*trailing, std::string(62, 'a'));
}

// Service and port from the project's own Compose files.
TEST(ProjectRoute, ChosenFromComposeFiles) {
  struct Case {
    const char* compose;
    const char* service;  // flag
    const char* port;     // flag
    const char* want;     // "service:port", or a fragment of the error
  } cases[] = {
      {"services:\n  web:\n    image: x\n    expose: ['3000']\n", "", "", "web:3000"},
      {"services:\n  web:\n    image: x\n    expose: [8080]\n    ports: ['9000:3000']\n", "", "", "web:3000"},
      {"services:\n  web:\n    image: x\n    expose: ['53/udp', '8080/tcp']\n", "", "", "web:8080"},
      {"services:\n  web:\n    image: x\n    ports: ['53:53/udp', {target: 53, protocol: udp}, '3000']\n", "", "",
       "web:3000"},
      {"services:\n  web:\n    image: x\n    labels: [traefik.http.services.w.loadbalancer.server.port=4321]\n", "",
       "", "web:4321"},
      {"services:\n  web:\n    image: x\n    ports: ['53:53/udp']\n    expose: ['5353/udp']\n", "", "",
       "has only UDP ports (53/udp, 5353/udp)"},
      {"x-base: &base\n  expose: ['7070']\nservices:\n  web:\n    <<: *base\n    image: x\n", "", "", "web:7070"},
      {"services:\n  base:\n    image: x\n    expose: ['6060']\n  web:\n    extends: base\n", "web", "", "web:6060"},
      {"services:\n  web:\n    image: x\n    ports: ['127.0.0.1:8080:3000/tcp']\n", "", "", "web:3000"},
      {"services:\n  web:\n    image: x\n    ports: ['[::1]:8080:80']\n", "", "", "web:80"},
      {"services:\n  web:\n    image: x\n    ports: ['3000-3005']\n", "", "", "web:3000"},
      {"services:\n  web:\n    image: x\n    ports:\n      - target: 4000\n        published: 80\n", "", "", "web:4000"},
      {"services:\n  web:\n    image: x\n    ports: ['${WEB_PORT:-5000}:5000']\n", "", "", "web:5000"},
      {"services:\n  web:\n    image: x\n", "", "7000", "web:7000"},
      {"services:\n  web:\n    image: x\n", "", "", "names no container port (ports, expose or a Traefik port label)"},
      {"services:\n  web:\n    image: x\n  db:\n    image: y\n    ports: ['5433:5432']\n", "", "",
       "the project has 2 services (db, web); pass --service"},
      {"services:\n  web:\n    image: x\n  db:\n    image: y\n", "db", "80", "named like one of vesk's shared"},
      {"services:\n  web:\n    image: x\n  db:\n    image: y\n", "web", "80", "web:80"},
      {"services:\n  web:\n    image: x\n", "api", "80", "no service \"api\" in the project's Compose files (services: web)"},
      {"services:\n  web:\n    image: x\n", "", "0", "invalid port \"0\": must be a number from 1 to 65535"},
      {"services:\n  web:\n    image: x\n", "", "65536", "invalid port \"65536\""},
      {"services:\n  web:\n    image: x\n", "", "80x", "invalid port \"80x\""},
      {"services:\n  web:\n    image: x\n    network_mode: host\n    expose: ['80']\n", "", "",
       "sets network_mode \"host\" and cannot join the vesk network"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_text(tmp / "compose.yml", c.compose);
    auto project = readComposeServices("myapp", tmp.path(), {tmp / "compose.yml"}, {});
    ASSERT_TRUE(project.ok()) << c.compose << project.error().message();
    auto route = chooseRoute(*project, c.service, c.port);
    std::string got = route.ok() ? route->Service + ":" + std::to_string(route->Port) : route.error().message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.compose << "\n  got: " << got;
  }
}

TEST(ProjectGitignore, AddsOnlyMissingNames) {
  EXPECT_EQ(gitignoreWith(""), ".env.vesk\ncompose.vesk.yml\ncompose.local.yml\n");
  EXPECT_EQ(gitignoreWith("node_modules"), "node_modules\n.env.vesk\ncompose.vesk.yml\ncompose.local.yml\n");
  std::string done = "/compose.local.yml\n  .env.vesk  \ncompose.vesk.yml\n";
  EXPECT_EQ(gitignoreWith(done), done);
}

// The skill document shows agents what init writes; both must agree.
std::string fencedBlockStartingWith(std::string_view doc, std::string_view first) {
  size_t at = doc.find("\n" + std::string(first));
  if (at == std::string_view::npos) return "";
  size_t open = doc.rfind("```", at);
  size_t close = doc.find("\n```", at + 1);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  return std::string(doc.substr(at + 1, close + 1 - (at + 1)));
}

TEST(ProjectLayout, MatchesTheSkillDocument) {
  std::string_view skill;
  for (const auto& f : embed::skill_assets())
    if (f.path == "vesk/SKILL.md") skill = f.data;
  ASSERT_FALSE(skill.empty());

  Layout l;
  l.Project = "myapp";
  l.EnvFile = "/home/ada/.config/vesk/projects/myapp/env";
  l.Services = {"web", "worker"};
  l.Routed = {"web", 3000};
  l.DatabasePassword = "<password>";
  l.BucketSecret = "<secret key>";

  std::string env = fencedBlockStartingWith(skill, "# Generated for vesk: project myapp. Holds");
  ASSERT_FALSE(env.empty());
  // Generated passwords are letters and digits, which the URL keeps as they
  // are; the document's placeholder is not.
  std::string rendered = renderEnvFile(l);
  if (size_t at = rendered.find("%3Cpassword%3E"); at != std::string::npos)
    rendered.replace(at, 14, "<password>");
  EXPECT_EQ(rendered, env);
  std::string overlay = fencedBlockStartingWith(skill, "# Generated for vesk: project myapp. Lives");
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(renderComposeOverlay(l), overlay);
  EXPECT_NE(skill.find("```yaml\n" + renderVeskYAML("myapp", WithDatabase::Yes) + "```"), std::string_view::npos);

  // Without a database or bucket their lines go; the rest stays.
  l.DatabasePassword.reset();
  l.BucketSecret.reset();
  std::string bare = renderEnvFile(l);
  EXPECT_EQ(bare.find("DATABASE_URL"), std::string::npos);
  EXPECT_EQ(bare.find("S3_"), std::string::npos);
  EXPECT_NE(bare.find("SMTP_FROM=hello@myapp.vesk.test\n"), std::string::npos);
}

TEST(ProjectLayout, EnvPathIsQuotedWhenPlainYAMLWouldChangeIt) {
  Layout l;
  l.Project = "myapp";
  l.EnvFile = "/Users/Ada Lovelace/$HOME #1/env";
  l.Services = {"web"};
  l.Routed = {"web", 80};
  EXPECT_NE(renderComposeOverlay(l).find("            - \"/Users/Ada Lovelace/$$HOME #1/env\"\n"), std::string::npos);
}

// A checkout and a home; init asked for no server-side resources unless
// the state tracks them.
class ProjectInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::mkdir_all(checkout(), 0755).ok());
    ASSERT_TRUE(fs::mkdir_all(home(), 0755).ok());
    write_text(checkout() + "/compose.yml", "services:\n  web:\n    build: .\n    expose: ['3000']\n  worker:\n    build: .\n");
  }
  std::string home() const { return tmp / "home"; }
  std::string checkout() const { return tmp / "src/My Shop"; }
  std::string central(const std::string& leaf) const { return home() + "/projects/my-shop/" + leaf; }
  InitOptions options() const {
    return {.Dir = checkout(), .Service = "web", .Database = WithDatabase::No};
  }
  InitHooks hooks() {
    return {.stackGate = [this] {
              ++gateCalls;
              return Status(Error("the vesk stack is not running — run 'vesk up' first"));
            },
            .store = {}};
  }
  state::Manager store() const { return {home() + "/state.json", home() + "/state.json.lock"}; }
  std::vector<std::string> statuses(const InitResult& r) const {
    std::vector<std::string> out;
    for (const auto& f : r.Files) out.push_back(f.Status);
    return out;
  }

  TempDir tmp;
  ScopedEnv homeEnv{{"VESK_HOME", tmp / "home"}};
  int gateCalls = 0;
};

TEST_F(ProjectInit, WritesOnceThenChangesNothing) {
  write_text(checkout() + "/.gitignore", "node_modules/");
  auto first = initProject(options(), hooks());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->Project, "my-shop");
  EXPECT_EQ(first->URL, "https://my-shop.vesk.test");
  EXPECT_EQ(first->Path, checkout());
  EXPECT_FALSE(first->Database);
  EXPECT_EQ(statuses(*first), (std::vector<std::string>{"written", "written", "written", "written"}));
  EXPECT_EQ(first->Files[0].Path, central("env"));
  EXPECT_EQ(modeOf(central("env")), 0600u);
  EXPECT_EQ(modeOf(central("compose.vesk.yml")), 0644u);
  EXPECT_EQ(read_text(checkout() + "/vesk.yml"), "project: my-shop\n");
  EXPECT_EQ(read_text(checkout() + "/.gitignore"), "node_modules/\n.env.vesk\ncompose.vesk.yml\ncompose.local.yml\n");
  std::string overlay = read_text(central("compose.vesk.yml"));
  EXPECT_NE(overlay.find("loadbalancer.server.port=3000"), std::string::npos);
  EXPECT_NE(overlay.find("    worker:\n        env_file:\n            - " + central("env")), std::string::npos);
  EXPECT_EQ(gateCalls, 0);  // nothing to create on a server

  auto st = store().readUnlocked();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Projects.count("my-shop"), 1u);
  EXPECT_EQ(st->Projects["my-shop"].ActivePath, checkout());
  std::string stateBefore = read_text(home() + "/state.json");

  auto second = initProject(options(), hooks());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(statuses(*second), (std::vector<std::string>{"up to date", "up to date", "up to date", "up to date"}));
  EXPECT_EQ(read_text(home() + "/state.json"), stateBefore);

  // Another checkout of the same name is refused until it declares the
  // project; declaring it does not move the active checkout.
  const std::string other = tmp / "elsewhere/My Shop";
  ASSERT_TRUE(fs::mkdir_all(other, 0755).ok());
  write_text(other + "/compose.yml", read_text(checkout() + "/compose.yml"));
  InitOptions there = options();
  there.Dir = other;
  auto taken = initProject(there, hooks());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "project \"my-shop\" is already set up for " + checkout() +
                                         "; pass --name to give this checkout another name");
  EXPECT_FALSE(exists(other + "/vesk.yml"));
  write_text(other + "/vesk.yml", "project: my-shop\n");
  ASSERT_TRUE(initProject(there, hooks()).ok());
  EXPECT_EQ(read_text(home() + "/state.json"), stateBefore);


  // A hand-edited central file is refused, and nothing else is touched.
  write_text(central("compose.vesk.yml"), overlay + "# mine\n");
  auto refused = initProject(options(), hooks());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find(central("compose.vesk.yml") + " already exists and differs"),
            std::string::npos)
      << refused.error().message();
  EXPECT_EQ(read_text(central("compose.vesk.yml")), overlay + "# mine\n");

  InitOptions forced = options();
  forced.Force = install::Force::Yes;
  auto replaced = initProject(forced, hooks());
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_EQ(statuses(*replaced), (std::vector<std::string>{"up to date", "written", "up to date", "up to date"}));
  EXPECT_EQ(read_text(central("compose.vesk.yml")), overlay);
}

TEST_F(ProjectInit, DryRunWritesNothing) {
  InitOptions o = options();
  o.DryRun = install::DryRun::Yes;
  o.Database = WithDatabase::Yes;
  o.Bucket = WithBucket::Yes;
  auto r = initProject(o, hooks());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->DryRun);
  EXPECT_EQ(r->Database, "my-shop");
  EXPECT_EQ(r->Bucket, "my-shop");
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"would write", "would write", "would write", "would write"}));
  EXPECT_EQ(gateCalls, 0);
  EXPECT_FALSE(exists(home() + "/projects"));
  EXPECT_FALSE(exists(checkout() + "/vesk.yml"));
  EXPECT_FALSE(exists(checkout() + "/.gitignore"));
  EXPECT_FALSE(exists(home() + "/state.json"));
}

// Every refusal comes before anything is provisioned or written.
TEST_F(ProjectInit, BadInputWritesNothing) {
  for (const char* dir : {"src/empty", "src/other", "src/___"}) ASSERT_TRUE(fs::mkdir_all(tmp / dir, 0755).ok());
  write_text(tmp / "src/empty/README", "x");
  write_text(tmp / "src/other/vesk.yml", "project: other\n");
  write_text(tmp / "src/other/compose.yml", "services:\n  web:\n    image: x\n    expose: ['80']\n");
  write_text(tmp / "src/___/compose.yml", "services:\n  web:\n    image: x\n    expose: ['80']\n");
  struct Case {
    InitOptions o;
    std::string want;
  } cases[] = {
      {{.Dir = checkout()}, "the project has 2 services (web, worker); pass --service"},
      {{.Dir = checkout(), .Service = "api"}, "no service \"api\""},
      {{.Dir = checkout(), .Service = "worker"}, "service \"worker\" names no container port"},
      {{.Dir = checkout(), .Service = "web", .Port = "70000"}, "invalid port \"70000\""},
      {{.Dir = tmp / "src/empty"}, "no compose.yml in " + tmp / "src/empty"},
      {{.Dir = tmp / "src/other", .Name = "mine"}, "names project \"other\", not \"mine\""},
      {{.Dir = tmp / "src/___"}, "cannot derive a project name from directory \"___\"; pass --name"},
      {{.Dir = checkout(), .Name = "a/b", .Service = "web"}, "invalid project name \"a/b\""},
      {{.Dir = checkout(), .Name = "my_shop", .Service = "web", .Bucket = WithBucket::Yes}, "invalid bucket name"},
      // A database to create needs the stack; the gate says it is down.
      {{.Dir = checkout(), .Service = "web"}, "the vesk stack is not running"},
  };
  for (auto& c : cases) {
    auto r = initProject(c.o, hooks());
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(exists(home() + "/projects"));
  EXPECT_FALSE(exists(checkout() + "/vesk.yml"));
  EXPECT_FALSE(exists(checkout() + "/.gitignore"));
  EXPECT_FALSE(exists(tmp / "src/___/vesk.yml"));
}

TEST_F(ProjectInit, TrackedResourcesAreUsedWithoutAServer) {
  state::State st = state::DefaultState();
  st.Databases["my-shop"] = {"my-shop", "my-shop", "pw24pw24pw24pw24pw24pw24", {}};
  st.Buckets["my-shop"] = {"my-shop", "my-shop", std::string(40, 's'), {}};
  {
    auto locked = store().Read();
    ASSERT_TRUE(locked.ok());
    ASSERT_TRUE(store().Write(st).ok());
  }
  InitOptions o = options();
  o.Database = WithDatabase::Yes;
  o.Bucket = WithBucket::Yes;
  auto r = initProject(o, hooks());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(gateCalls, 0);
  std::string env = read_text(central("env"));
  EXPECT_NE(env.find("DATABASE_URL=postgres://my-shop:pw24pw24pw24pw24pw24pw24@db:5432/my-shop?sslmode=disable\n"),
            std::string::npos)
      << env;
  EXPECT_NE(env.find("S3_SECRET_ACCESS_KEY=" + std::string(40, 's') + "\n"), std::string::npos);
  EXPECT_EQ(read_text(checkout() + "/vesk.yml"), "project: my-shop\nresources:\n    postgres: true\n");
}

TEST_F(ProjectInit, RefusesAStateFromANewerVersion) {
  write_text(home() + "/state.json", "{\"version\": 99}");
  auto r = initProject(options(), hooks());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("reading state"), std::string::npos) << r.error().message();
  EXPECT_FALSE(exists(home() + "/projects"));
  EXPECT_FALSE(exists(checkout() + "/vesk.yml"));
}

TEST_F(ProjectInit, ListsRecordedAndCentralProjectsButNotForks) {
  ASSERT_TRUE(initProject(options(), hooks()).ok());
  ASSERT_TRUE(fs::mkdir_all(home() + "/projects/handmade", 0755).ok());
  ASSERT_TRUE(fs::mkdir_all(home() + "/projects/feature-x-c791eb", 0755).ok());
  write_text(home() + "/projects/stray-file", "x");
  {
    auto locked = store().Read();
    ASSERT_TRUE(locked.ok());
    state::State st = locked->state;
    st.Databases["my-shop"] = {"my-shop", "my-shop", "pw", {}};
    st.Forks["feature-x-c791eb"] = {"feature-x-c791eb", "my-shop", "/src/wt", "feature_x_c791eb", "", "", {}, {}};
    ASSERT_TRUE(store().Write(st).ok());
  }
  auto list = listProjects(std::set<std::string>{"handmade"});
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const ProjectSummary& hand = (*list)[0];
  EXPECT_EQ(hand.Name, "handmade");
  EXPECT_EQ(hand.Path, "");
  EXPECT_EQ(hand.Running, true);
  EXPECT_FALSE(hand.Database);
  const ProjectSummary& shop = (*list)[1];
  EXPECT_EQ(shop.Name, "my-shop");
  EXPECT_EQ(shop.Path, checkout());
  EXPECT_EQ(shop.URL, "https://my-shop.vesk.test");
  EXPECT_EQ(shop.Running, false);
  EXPECT_EQ(shop.Database, "my-shop");
  EXPECT_FALSE(shop.Bucket);
  EXPECT_EQ(shop.Forks, std::vector<std::string>{"feature-x-c791eb"});
}

}  // namespace
}  // namespace vesk::projects
