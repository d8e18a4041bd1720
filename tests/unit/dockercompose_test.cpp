#include <gtest/gtest.h>

#include "dockercompose/progress.h"
#include "dockercompose/runner.h"
#include "dockercompose/service.h"
#include "dockercompose/status.h"
#include "harness/fixtures.h"

namespace vesk::dockercompose {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(Progress, TranslatesComposeEventsToOneShape) {
  struct Case {
    std::string line, json, plain;
  } cases[] = {
      {R"({"id":"Container vesk-db-1","status":"Started"})",
       R"({"id":"Container vesk-db-1","status":"Done","text":"Started"})", " Container vesk-db-1 Started"},
      {R"({"id":"Network vesk","status":"Creating"})",
       R"({"id":"Network vesk","status":"Working","text":"Creating"})", " Network vesk Creating"},
      {R"({"id":"p","text":"Pulling"})", R"({"id":"p","status":"Working","text":"Pulling"})", " p Pulling"},
      {R"({"id":"p","text":"Error","status":"Get \"https://r/v2/\": no such host"})",
       R"({"id":"p","status":"Error","text":"Error","details":"Get \"https://r/v2/\": no such host"})",
       R"( p Error Get "https://r/v2/": no such host)"},
      {R"({"id":"Container x","status":"Error response from daemon: No such image: a<b>"})",
       R"({"id":"Container x","status":"Error","text":"Error","details":"Error response from daemon: No such image: a\u003cb\u003e"})",
       " Container x Error Error response from daemon: No such image: a<b>"},
      {R"({"id":"Image i","parent_id":"p","status":"Working","text":"Downloading","details":"3MB","current":3,"total":10,"percent":30})",
       R"({"id":"Image i","parent_id":"p","status":"Working","text":"Downloading","details":"3MB","current":3,"total":10,"percent":30})",
       " Image i Downloading 3MB"},
      {R"({"level":"warning","msg":"The \"X\" variable is not set.","time":"t"})",
       R"({"status":"Warning","text":"The \"X\" variable is not set."})", R"( The "X" variable is not set.)"},
  };
  for (const auto& c : cases) {
    ParsedLine p = parseProgressLine(c.line);
    ASSERT_EQ(p.kind, LineKind::Event) << c.line;
    EXPECT_EQ(renderJSON(p.event), c.json) << c.line;
    EXPECT_EQ(renderPlain(p.event), c.plain) << c.line;
  }
  ParsedLine err = parseProgressLine(R"({"error":true,"message":"no such service: x"})");
  EXPECT_EQ(err.kind, LineKind::Error);
  EXPECT_EQ(err.message, "no such service: x");
  for (std::string other : {"", "unknown flag: --progress", "{not json", "[1]", "#5 DONE 0.0s"})
    EXPECT_EQ(parseProgressLine(other).kind, LineKind::Other) << other;
}

TEST(Progress, HostileLinesNeverThrow) {
  struct Case {
    std::string line;
    LineKind kind;
    std::string json;  // the rendered event, for events
  } cases[] = {
      {R"({"error":null})", LineKind::Other, ""},
      {R"({"error":"yes","message":"m"})", LineKind::Other, ""},
      {R"({"error":true,"message":5})", LineKind::Error, ""},
      {R"({"id":"a","tail":1})", LineKind::Event, R"({"id":"a","status":"Error","text":"Error"})"},
      {R"({"id":"a","dry-run":"yes","status":"Started"})", LineKind::Event,
       R"({"id":"a","status":"Done","text":"Started"})"},
      {R"({"id":"a","status":"Working","total":1e19})", LineKind::Event,
       R"({"id":"a","status":"Working","total":9223372036854775807})"},
      {R"({"id":"a","status":"Working","current":-1e300,"percent":1e999})", LineKind::Other, ""},
      {R"({"id":"a","status":"Working","current":-1e30,"percent":18446744073709551615})", LineKind::Event,
       R"({"id":"a","status":"Working","current":-9223372036854775808,"percent":9223372036854775807})"},
      {R"({"id":"a","status":"Working","current":"3","total":[1],"percent":{"x":1}})", LineKind::Event,
       R"({"id":"a","status":"Working"})"},
      {R"({"id":["x"],"status":{"y":1},"text":null})", LineKind::Event, R"({"status":"Error","text":"Error"})"},
      {R"({"level":5,"msg":{"a":1}})", LineKind::Event, R"({"status":"Done"})"},
      {"{\"id\":\"\xff\xfe\",\"status\":\"Started\"}", LineKind::Other, ""},
      {std::string(100000, '['), LineKind::Other, ""},
      {"{" + std::string(100000, '['), LineKind::Other, ""},
  };
  for (const auto& c : cases) {
    ParsedLine p = parseProgressLine(c.line);
    EXPECT_EQ(p.kind, c.kind) << c.line.substr(0, 80);
    if (c.kind == LineKind::Event) {
      EXPECT_EQ(renderJSON(p.event), c.json) << c.line;
    }
  }
}

TEST(Progress, FailureMessagesNameWhatToInstall) {
  EXPECT_EQ(composeFailureMessage("no such service: x", "", 1, "up"), "no such service: x");
  EXPECT_EQ(composeFailureMessage("", "", 3, "down"), "docker compose down failed with exit status 3");
  EXPECT_NE(composeFailureMessage("See 'docker --help'", "docker: 'compose' is not a docker command.\n", 1, "up")
                .find("install Docker with the Compose v2 plugin"),
            std::string::npos);
  EXPECT_NE(composeFailureMessage("unsupported --progress value \"json\"", "", 1, "up").find("too old"),
            std::string::npos);
}

TEST(StatusWords, FromStateAndHealth) {
  struct Case {
    std::string state, health, want;
  } cases[] = {{"running", "", "healthy"},         {"running", "healthy", "healthy"},
               {"running", "starting", "starting"}, {"running", "unhealthy", "unhealthy"},
               {"running", "odd", "healthy"},       {"exited", "healthy", "down"},
               {"restarting", "", "down"},          {"", "", "down"}};
  for (const auto& c : cases) EXPECT_EQ(containerStatus(c.state, c.health), c.want) << c.state << "/" << c.health;
}

TEST(DisplayOrder, FollowsFilesThenTheRest) {
  TempDir dir;
  write_text(dir / "a.yml", "x-top: 1\nservices:\n  lb: {}\n  db: {}\n  cache:\n    image: c\n");
  write_text(dir / "b.yml", "services:\n  extra: {}\n  db: {}\n");
  write_text(dir / "scalar.yml", "services: nothing\n");
  write_text(dir / "broken.yml", "services: [\n");

  EXPECT_EQ(*serviceNamesFromFile(dir / "a.yml"), (std::vector<std::string>{"lb", "db", "cache"}));
  EXPECT_TRUE(serviceNamesFromFile(dir / "scalar.yml")->empty());
  EXPECT_FALSE(serviceNamesFromFile(dir / "broken.yml").ok());

  Project p;
  for (auto n : {"cache", "db", "extra", "included", "lb"}) p.services[n].name = n;
  p.files = {dir / "a.yml", dir / "gone.yml", dir / "b.yml"};
  EXPECT_EQ(serviceNamesInOrder(p), (std::vector<std::string>{"lb", "db", "cache", "extra", "included"}));
  p.files = {dir / "a.yml", dir / "broken.yml"};
  EXPECT_EQ(serviceNamesInOrder(p), (std::vector<std::string>{"cache", "db", "extra", "included", "lb"}));
}

TEST(ProjectFiles, MergesServicesAndHonoursProfiles) {
  TempDir dir;
  write_text(dir / "compose.yml",
             "services:\n  web:\n    build: .\n  api:\n    build:\n      context: api\n  db:\n    image: postgres\n"
             "  debug:\n    image: d\n    profiles: [debug]\n");
  write_text(dir / "compose.local.yml", "services:\n  db:\n    pull_policy: never\n  extra:\n    image: e\n");
  auto p = loadProjectFiles("app", "", {dir / "compose.yml", dir / "compose.local.yml"}, {});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->service_names(), (std::vector<std::string>{"api", "db", "extra", "web"}));
  EXPECT_TRUE(p->services["web"].has_build);
  EXPECT_FALSE(p->services["db"].has_build);
  EXPECT_EQ(p->services["db"].pull_policy, "never");

  auto missing = loadProjectFiles("app", "", {dir / "nothere.yml"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nothere.yml") + ": no such file or directory");
  auto env = loadProjectFiles("app", "", {dir / "compose.yml"}, {dir / "nothere.env"});
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "couldn't find env file: " + (dir / "nothere.env"));
}

// Records Compose invocations instead of running them.
class FakeRunner : public Runner {
 public:
  explicit FakeRunner(std::vector<Invocation>* calls) : calls_(calls) {}
  vesk::Status run(const Invocation& inv) override {
    calls_->push_back(inv);
    return {};
  }

 private:
  std::vector<Invocation>* calls_;
};

// Answers the engine's endpoints with fixtures.
class FakeTransport : public docker::Transport {
 public:
  explicit FakeTransport(std::string containers) : containers_(std::move(containers)) {}
  Result<docker::HTTPResponse> request(const std::string& method, const std::string& path,
                                       const std::string& body) override {
    docker::HTTPResponse r;
    r.status = 200;
    if (path.find("/_ping") != std::string::npos) {
      r.headers["api-version"] = "1.41";
      r.body = "OK";
    } else {
      r.body = containers_;
    }
    return r;
  }

 private:
  std::string containers_;
};

std::string container(const std::string& name, const std::string& project, const std::string& service,
                      const std::string& state, const std::string& status, const std::string& network) {
  return R"({"Id":"id-)" + name + R"(","Names":["/)" + name + R"("],"State":")" + state + R"(","Status":")" +
         status + R"(","Labels":{"com.docker.compose.project":")" + project +
         R"(","com.docker.compose.service":")" + service + R"("},"NetworkSettings":{"Networks":{")" + network +
         R"(":{}}}})";
}

Service fakeService(std::vector<Invocation>* calls, const std::string& containers, AssumeYes yes = AssumeYes::No) {
  return Service(std::make_unique<FakeRunner>(calls),
                 std::make_unique<docker::Client>(std::make_unique<FakeTransport>(containers)), yes);
}

TEST(Service, StatusReportsEveryServiceInFileOrder) {
  TempDir dir;
  write_text(dir / "compose.yml", "services:\n  lb: {}\n  db: {}\n  store: {}\n  mail: {}\n");
  std::string list = "[" + container("vesk-lb-1", "vesk", "lb", "running", "Up 5 seconds", "vesk") + "," +
                     container("vesk-db-2", "vesk", "db", "running", "Up 1 second (health: starting)", "vesk") + "," +
                     container("vesk-db-1", "vesk", "db", "running", "Up 9 seconds (healthy)", "vesk") + "," +
                     container("vesk-store-1", "vesk", "store", "exited", "Exited (1) 2 seconds ago", "vesk") + "," +
                     container("vesk-old-1", "vesk", "old", "running", "Up", "vesk") + "]";
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, list);
  auto project = svc.LoadProjectFromPaths("", {dir / "compose.yml"}, {}, "vesk");
  ASSERT_TRUE(project.ok());
  auto st = svc.Status(*project);
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(st->size(), 4u);  // a container of an undeclared service is not reported
  auto expect = [&](size_t i, const char* name, const char* state, const char* health, const char* word) {
    EXPECT_EQ((*st)[i].Name, name);
    EXPECT_EQ((*st)[i].State, state);
    EXPECT_EQ((*st)[i].Health, health);
    EXPECT_EQ((*st)[i].Status, word);
  };
  expect(0, "lb", "running", "", "healthy");
  expect(1, "db", "running", "starting", "starting");  // the container listed last decides
  expect(2, "store", "exited", "", "down");
  expect(3, "mail", "", "", "down");
  EXPECT_TRUE(calls.empty());
}

TEST(Service, RunningProjectsAreThoseOnTheSharedNetwork) {
  std::string list =
      "[" + container("vesk-db-1", "vesk", "db", "running", "Up", "vesk") + "," +
      container("shop-payment-1", "shop", "payment", "exited", "Exited (0)", "shop_default") + "," +
      container("shop-api-1", "shop", "api", "running", "Up (healthy)", "vesk") + "," +
      container("other-web-1", "other", "web", "running", "Up", "other_default") + "," +
      container("idle-web-1", "idle", "web", "exited", "Exited (0)", "vesk") + "]";
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, list);
  auto projects = svc.RunningProjects();
  ASSERT_TRUE(projects.ok()) << projects.error().message();
  ASSERT_EQ(projects->size(), 1u);
  const auto& shop = (*projects)[0];
  EXPECT_EQ(shop.Name, "shop");
  ASSERT_EQ(shop.Containers.size(), 2u);
  EXPECT_EQ(shop.Containers[0].Service, "api");
  EXPECT_EQ(shop.Containers[0].Status, "healthy");
  EXPECT_EQ(shop.Containers[1].Service, "payment");
  EXPECT_EQ(shop.Containers[1].Status, "down");
}

TEST(Service, ComposeCommandLines) {
  TempDir dir;
  write_text(dir / "compose.yml",
             "services:\n  web:\n    build: .\n  api:\n    build: api\n  db:\n    image: postgres\n");
  write_text(dir / "app.env", "A=1\n");
  std::vector<Invocation> calls;
  Service svc = fakeService(&calls, "[]", AssumeYes::Yes);
  auto p = svc.LoadProjectFromPaths(dir.path(), {dir / "compose.yml"}, {dir / "app.env"}, "app");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(svc.Up(*p).ok());
  ASSERT_TRUE(svc.UpWithBuild(*p).ok());
  ASSERT_TRUE(svc.Down(*p, RemoveVolumes::Yes).ok());
  ASSERT_TRUE(svc.DownWithoutVolumes(*p).ok());
  ASSERT_TRUE(svc.Rebuild(*p, {}).ok());
  ASSERT_TRUE(svc.Rebuild(*p, {"web"}).ok());
  EXPECT_EQ(svc.Rebuild(*p, {"nosuch"}).error().message(), "no such service: nosuch");

  std::vector<std::string> global = {"--project-name", "app", "--file", dir / "compose.yml",
                                     "--env-file", dir / "app.env", "--project-directory", dir.path()};
  using V = std::vector<std::string>;
  std::vector<V> want = {
      {"up", "--detach", "--no-build", "--yes"},
      {"up", "--detach", "--yes"},
      {"down", "--volumes"},
      {"down"},
      {"build", "--no-cache", "api", "db", "web"},
      {"up", "--detach", "--no-build", "--force-recreate", "--yes", "api", "db", "web"},
      {"build", "--no-cache", "web"},
      {"up", "--detach", "--no-build", "--force-recreate", "--yes", "web"},
  };
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].global, global);
    EXPECT_EQ(calls[i].command, want[i]) << i;
  }
}

}  // namespace
}  // namespace vesk::dockercompose
