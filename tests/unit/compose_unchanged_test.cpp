// An up that would change nothing is not run: what makes Compose run again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dockercompose/service.h"
#include "dockercompose/unchanged.h"
#include "harness/fixtures.h"
#include "support/fs.h"

namespace vesk::dockercompose {
namespace {

using testing::TempDir;
using testing::write_text;

// A Compose that records its runs, given what the real one would tell.
class RecordingRunner : public Runner {
 public:
  RecordingRunner(int* runs, std::string* identity, std::vector<Event>* shown)
      : runs_(runs), identity_(identity), shown_(shown) {}
  vesk::Status run(const Invocation&) override {
    ++*runs_;
    return {};
  }
  Result<std::string> identity(const Invocation&) override { return *identity_; }
  void show(const std::vector<Event>& events) override { *shown_ = events; }

 private:
  int* runs_;
  std::string* identity_;
  std::vector<Event>* shown_;
};

struct FakeContainer {
  std::string id, service, state = "running", health = "healthy", network = "vesk", image = "sha256:aaa";
};

// The engine as the test has set it.
struct EngineState {
  std::vector<FakeContainer> containers;
  std::map<std::string, std::string> images;  // reference -> id
  std::vector<std::string> volumes;           // keys of the project's volumes
};

class StateTransport : public docker::Transport {
 public:
  explicit StateTransport(const EngineState* s) : s_(s) {}
  Result<docker::HTTPResponse> request(const std::string&, const std::string& path, const std::string&) override {
    docker::HTTPResponse r;
    r.status = 200;
    if (path == "/_ping") {
      r.headers["api-version"] = "1.41";
      r.body = "OK";
    } else if (path.find("/containers/json") != std::string::npos) {
      r.body = "[";
      for (const auto& c : s_->containers) {
        if (r.body.size() > 1) r.body += ",";
        r.body += R"({"Id":")" + c.id + R"(","Names":["/vesk-)" + c.service + R"(-1"],"State":")" + c.state +
                  R"(","Status":"Up 1 minute)" + (c.health.empty() ? "" : " (" + c.health + ")") +
                  R"(","ImageID":")" + c.image + R"(","Labels":{"com.docker.compose.project":"vesk",)" +
                  R"("com.docker.compose.service":")" + c.service + R"("},"NetworkSettings":{"Networks":{")" +
                  c.network + R"(":{}}}})";
      }
      r.body += "]";
    } else if (path.find("/images/") != std::string::npos) {
      const std::string name = path.substr(path.find("/images/") + 8, path.size() - path.find("/images/") - 8 - 5);
      auto it = s_->images.find(name);
      if (it == s_->images.end()) {
        r.status = 404;
        r.body = R"({"message":"No such image: )" + name + R"("})";
      } else {
        r.body = R"({"Id":")" + it->second + R"("})";
      }
    } else if (path.find("/volumes") != std::string::npos) {
      r.body = R"({"Volumes":[)";
      for (size_t i = 0; i < s_->volumes.size(); ++i) {
        r.body += (i ? "," : "") + std::string(R"({"Name":"vesk_)") + s_->volumes[i] +
                  R"(","Labels":{"com.docker.compose.project":"vesk","com.docker.compose.volume":")" +
                  s_->volumes[i] + R"("}})";
      }
      r.body += "]}";
    } else {
      r.status = 404;
      r.body = R"({"message":"not here"})";
    }
    return r;
  }

 private:
  const EngineState* s_;
};

constexpr const char* kCompose =
    "services:\n"
    "  lb:\n    image: router:1\n    networks: [vesk]\n"
    "  db:\n    image: pg:15\n    networks: [vesk]\n    volumes: [data:/data]\n"
    "networks:\n  vesk:\n    name: vesk\n"
    "volumes:\n  data: {}\n";

TEST(UpUnlessUnchanged, RunsComposeUnlessInputAndEngineAreAsTheLastUpLeftThem) {
  struct Case {
    const char* change;
    std::function<void(EngineState&, const std::string& dir, std::string& identity)> apply;
    bool runs;
  };
  auto container = [](EngineState& s, const char* service) -> FakeContainer& {
    for (auto& c : s.containers)
      if (c.service == service) return c;
    throw std::runtime_error("no container");
  };
  const Case cases[] = {
      {"nothing", [](EngineState&, const std::string&, std::string&) {}, false},
      {"a Compose file", [](EngineState&, const std::string& d, std::string&) {
         write_text(d + "/compose.yml", std::string(kCompose) + "# edited\n");
       }, true},
      {"a .env appears", [](EngineState&, const std::string& d, std::string&) { write_text(d + "/.env", "X=1\n"); },
       true},
      {"Compose, its arguments or environment", [](EngineState&, const std::string&, std::string& id) { id = "other"; },
       true},
      {"Compose cannot tell", [](EngineState&, const std::string&, std::string& id) { id.clear(); }, true},
      {"a stopped container", [&](EngineState& s, const std::string&, std::string&) {
         container(s, "db").state = "exited";
       }, true},
      {"a removed container", [](EngineState& s, const std::string&, std::string&) { s.containers.pop_back(); }, true},
      {"an extra container", [](EngineState& s, const std::string&, std::string&) {
         s.containers.push_back({"c3", "db"});
       }, true},
      {"a recreated container", [&](EngineState& s, const std::string&, std::string&) {
         container(s, "lb").id = "c9";
       }, true},
      {"an unhealthy container", [&](EngineState& s, const std::string&, std::string&) {
         container(s, "db").health = "unhealthy";
       }, true},
      {"a container whose health is starting", [&](EngineState& s, const std::string&, std::string&) {
         container(s, "db").health = "health: starting";
       }, true},
      {"a container taken off its network", [&](EngineState& s, const std::string&, std::string&) {
         container(s, "lb").network = "bridge";
       }, true},
      {"a tag moved to another image", [](EngineState& s, const std::string&, std::string&) {
         s.images["pg:15"] = "sha256:bbb";
       }, true},
      {"an image gone", [](EngineState& s, const std::string&, std::string&) { s.images.erase("router:1"); }, true},
      {"a volume gone", [](EngineState& s, const std::string&, std::string&) { s.volumes.clear(); }, true},
      {"the record damaged", [](EngineState&, const std::string& d, std::string&) {
         write_text(d + "/up.json", "{\"fingerprint\":");
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    TempDir dir;
    write_text(dir / "compose.yml", kCompose);
    EngineState engine{{{"c1", "lb"}, {"c2", "db"}}, {{"router:1", "sha256:aaa"}, {"pg:15", "sha256:aaa"}}, {"data"}};
    engine.containers[0].health.clear();  // lb has no health check
    int runs = 0;
    std::string identity = "compose 2.40";
    std::vector<Event> shown;
    Service svc(std::make_unique<RecordingRunner>(&runs, &identity, &shown),
                std::make_unique<docker::Client>(std::make_unique<StateTransport>(&engine)), AssumeYes::No);
    const std::string record = dir / "up.json";
    auto up = [&] {
      auto project = svc.LoadProjectFromPaths("", {dir / "compose.yml"}, {}, "vesk");
      ASSERT_TRUE(project.ok()) << project.error().message();
      ASSERT_TRUE(svc.UpUnlessUnchanged(*project, record).ok());
    };
    up();
    ASSERT_EQ(runs, 1);
    c.apply(engine, dir.path(), identity);
    up();
    EXPECT_EQ(runs, c.runs ? 2 : 1);
    if (!c.runs) {
      ASSERT_EQ(shown.size(), 2u);  // what Compose shows when all is running, in the files' order
      EXPECT_EQ(shown[0].id, "Container vesk-lb-1");
      EXPECT_EQ(shown[0].text, "Running");
      EXPECT_EQ(shown[0].status, "Done");
      EXPECT_EQ(shown[1].id, "Container vesk-db-1");
    }
  }
}

TEST(UpUnlessUnchanged, NeverSkipsWhatItCannotSeeWhole) {
  struct Case {
    const char* what;
    std::string compose;
  };
  const Case cases[] = {
      {"a service's env file", "services:\n  lb:\n    image: router:1\n    env_file: [app.env]\n"},
      {"an included file", "include: [other.yml]\nservices:\n  lb:\n    image: router:1\n"},
      {"an extended service, its key escaped",
       "services:\n  base:\n    image: router:1\n  lb:\n    \"ext\\x65nds\": {service: base}\n"},
      {"a config from a file",
       "services:\n  lb:\n    image: router:1\n    configs: [c]\nconfigs:\n  c:\n    file: ./other.yml\n"},
      {"an image pulled on every up", "services:\n  lb:\n    image: router:1\n    pull_policy: always\n"},
      {"a service without an image", "services:\n  lb:\n    build: .\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "compose.yml", c.compose);
    write_text(dir / "other.yml", "services:\n  x:\n    image: router:1\n");
    EngineState engine{{}, {{"router:1", "sha256:aaa"}}, {}};
    int runs = 0;
    std::string identity = "compose 2.40";
    std::vector<Event> shown;
    Service svc(std::make_unique<RecordingRunner>(&runs, &identity, &shown),
                std::make_unique<docker::Client>(std::make_unique<StateTransport>(&engine)), AssumeYes::No);
    auto project = svc.LoadProjectFromPaths("", {dir / "compose.yml"}, {}, "vesk");
    ASSERT_TRUE(project.ok()) << project.error().message();
    // Every service running as the up left it: only the files are in doubt.
    for (const auto& name : project->service_names()) engine.containers.push_back({"c-" + name, name, "running", ""});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(svc.UpUnlessUnchanged(*project, dir / "up.json").ok());
    EXPECT_EQ(runs, 2);
  }
}

TEST(UpUnlessUnchanged, RecordRoundTripsAndRefusesDamage) {
  UpRecord r{"f00d", {{"db", "c2", {"a", "vesk"}}, {"lb", "c1", {"vesk"}}}};
  auto back = decodeUpRecord(encodeUpRecord(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, r);
  for (const char* bad : {"", "[]", R"({"fingerprint":1,"containers":[]})", R"({"fingerprint":"f","containers":[{}]})"})
    EXPECT_FALSE(decodeUpRecord(bad).ok()) << bad;
}

}  // namespace
}  // namespace vesk::dockercompose
