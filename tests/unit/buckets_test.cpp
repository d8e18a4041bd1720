// The bucket flows with a scripted object store: the lock held across the
// work, what is asked of the server in each state, what is left after a
// failure; and the pure pieces they stand on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "buckets/buckets.h"
#include "harness/fixtures.h"

namespace vesk::buckets {
namespace {

using testing::TempDir;

// Answers by "METHOD path-and-query prefix"; every request is logged.
class FakeStore : public http::Transport {
 public:
  std::vector<std::string> log;
  std::map<std::string, int> status;  // first matching prefix wins
  // Runs first in each request, before it is logged or answered, so a test can look at the lock
  // while the caller is still waiting.
  std::function<void()> on_send;
  Result<http::Response> send(const http::Request& req) override {
    if (on_send) on_send();
    const std::string line = req.method + " " + req.url.substr(req.url.find('/', 7));
    log.push_back(line);
    http::Response r;
    r.status = 200;
    // Goes through every entry without stopping. Of two prefixes that both match, the longer sorts
    // later in the map, so its code is the one that stays.
    for (const auto& [prefix, code] : status)
      if (line.rfind(prefix, 0) == 0) r.status = code;
    if (line.rfind("GET /", 0) == 0 && r.status == 200) r.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
    if (r.status == 404 && line.find("/user-info?") != std::string::npos) r.body = R"({"Code":"XMinioAdminNoSuchUser"})";
    if (r.status == 404 && line.find("/info-canned-policy?") != std::string::npos)
      r.body = R"({"Code":"XMinioAdminNoSuchPolicy"})";
    return r;
  }
};

// Both clients reach the one fake, as both reach one server.
struct Forward : http::Transport {
  FakeStore* f;
  explicit Forward(FakeStore* t) : f(t) {}
  Result<http::Response> send(const http::Request& r) override { return f->send(r); }
};

// One test's world: a state file with its lock, a scripted server and the connector that leads to
// it. Member order matters, since store takes its paths from dir and fake points into owned.
// connect captures this, so a Rig must stay where it was built.
struct Rig {
  TempDir dir;
  state::Manager store{dir / "state.json", dir / "state.json.lock"};
  std::unique_ptr<FakeStore> owned = std::make_unique<FakeStore>();
  FakeStore* fake = owned.get();
  Rig() {
    // A fresh server: no user or policy besides the root's.
    fake->status["GET /minio/admin/v3/user-info"] = 404;
    fake->status["GET /minio/admin/v3/info-canned-policy"] = 404;
  }
  // Each call builds a new client on its own Forward, but all end in the same fake, so S3 and
  // admin requests share one log in sending order. The last field is the root user's name, which
  // Create refuses for a bucket.
  Connector connect{
      [this] { return minio::NewS3Client(minio::Settings{}, std::make_unique<Forward>(fake)); },
      [this] { return minio::NewAdminClient(minio::Settings{}, std::make_unique<Forward>(fake)); },
      "vesk",
  };
  // Writes a fresh state holding just this bucket, so a second call would drop the first name. The
  // fixed secret lets a test tell a recorded answer from a newly made one.
  void track(const std::string& name) {
    auto st = state::DefaultState();
    st.Buckets[name] = {name, name, "recorded-secret", Time{}};
    ASSERT_TRUE(store.Write(st).ok());
  }
  bool tracked(const std::string& name) { return store.readUnlocked()->Buckets.count(name) > 0; }
  // Whether another process could take the state lock right now.
  bool lockFree() {
    // flock belongs to the open file, so a new descriptor competes with a lock held elsewhere in
    // this same process. LOCK_NB returns at once instead of waiting, and close gives up a lock
    // that was won. Without a lock file the open fails and the answer is false.
    int fd = ::open(store.LockPath.c_str(), O_RDWR);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }
};

// A state file from a newer vesk, which Manager::Write would refuse.
bool write_newer(const std::string& path, const state::State& st) {
  auto text = state::encode(st);
  if (!text.ok()) return false;
  testing::write_text(path, *text);
  return true;
}

// confirm gets a count and decides whether the removal goes on; the second hook keeps the label of
// each reported problem and drops the error. notes is held by pointer and must outlive the call.
// Tests that use Prompt::Skip pass nullptr for confirm.
RemoveHooks hooks(std::vector<std::string>* notes, std::function<Result<bool>(int64_t)> confirm) {
  return {std::move(confirm), [notes](const std::string& what, const Error&) { notes->push_back(what); }};
}

TEST(BucketFlows, TrackedNameNeedsNoServer) {
  Rig rig;
  rig.track("app");
  auto c = Create("app", rig.store, rig.connect);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->exists);
  EXPECT_EQ(c->secret_key, "recorded-secret");
  EXPECT_EQ(c->created_at, Time{});
  EXPECT_TRUE(rig.fake->log.empty());
}

TEST(BucketFlows, CreateHoldsTheLockAcrossTheServerWork) {
  Rig rig;
  rig.fake->status["HEAD /app/"] = 404;
  std::vector<bool> free_during;
  rig.fake->on_send = [&] { free_during.push_back(rig.lockFree()); };
  auto c = Create("app", rig.store, rig.connect);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // One entry per request, false when the lock was held. This comparison would also pass with no
  // requests at all; the log check after it rules that out.
  EXPECT_EQ(free_during, std::vector<bool>(free_during.size(), false));
  // The order matters: the three lookups come before the first PUT, so a refusal can still leave
  // the server as it was.
  EXPECT_EQ(rig.fake->log, (std::vector<std::string>{
                               "HEAD /app/", "GET /minio/admin/v3/user-info?accessKey=app",
                               "GET /minio/admin/v3/info-canned-policy?name=app", "PUT /app/",
                               "PUT /minio/admin/v3/add-user?accessKey=app",
                               "PUT /minio/admin/v3/add-canned-policy?name=app",
                               "POST /minio/admin/v3/idp/builtin/policy/attach"}));
  EXPECT_TRUE(rig.lockFree());
  EXPECT_TRUE(rig.tracked("app"));
}

TEST(BucketFlows, FailedProvisioningLeavesNoRecord) {
  Rig rig;
  rig.fake->status["HEAD /app/"] = 404;
  // The bucket PUT still succeeds, so the failure falls in the middle of the server work, and the
  // state must not record a half-made bucket.
  rig.fake->status["PUT /minio/admin/v3/add-user"] = 500;
  auto c = Create("app", rig.store, rig.connect);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "creating user app: 500");
  EXPECT_FALSE(rig.tracked("app"));
}

// Each of these would leave a bucket, user or policy behind, or replace
// one, if found out only after the first write to the server.
TEST(BucketFlows, RefusedBeforeTheServerIsChanged) {
  struct Case {
    const char* what;
    std::string name;
    std::function<void(Rig&)> setup;
    std::string error;
    // The exact log expected, which shows how far Create got: an existing user stops it after two
    // requests, an existing policy after three, a newer state file before the first. The lists
    // hold only HEAD and GET lines, so a match also proves that nothing was written.
    std::vector<std::string> requests;
  } cases[] = {
      {"the root user's name", "vesk", nullptr,
       R"(bucket name "vesk" is the object store's root user; choose another name)", {}},
      {"an existing user", "app", [](Rig& r) { r.fake->status["GET /minio/admin/v3/user-info"] = 200; },
       R"(user "app" already exists in MinIO but is not tracked by vesk — refusing to replace it)",
       {"HEAD /app/", "GET /minio/admin/v3/user-info?accessKey=app"}},
      {"an existing policy", "app", [](Rig& r) { r.fake->status["GET /minio/admin/v3/info-canned-policy"] = 200; },
       R"(policy "app" already exists in MinIO but is not tracked by vesk — refusing to replace it)",
       {"HEAD /app/", "GET /minio/admin/v3/user-info?accessKey=app", "GET /minio/admin/v3/info-canned-policy?name=app"}},
      {"a user lookup that fails", "app", [](Rig& r) { r.fake->status["GET /minio/admin/v3/user-info"] = 403; },
       "looking up user app: 403", {"HEAD /app/", "GET /minio/admin/v3/user-info?accessKey=app"}},
      {"a newer state file", "app",
       [](Rig& r) {
         auto st = state::DefaultState();
         st.Version = state::kCurrentVersion + 1;
         ASSERT_TRUE(write_newer(r.store.Path, st));
       },
       "state file version " + std::to_string(state::kCurrentVersion + 1) + " is newer than this vesk (" +
           std::to_string(state::kCurrentVersion) + "); upgrade vesk",
       {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.fake->status["HEAD /app/"] = 404;
    if (c.setup) c.setup(rig);
    auto created = Create(c.name, rig.store, rig.connect);
    ASSERT_FALSE(created.ok()) << c.what;
    EXPECT_EQ(created.error().message(), c.error) << c.what;
    EXPECT_EQ(rig.fake->log, c.requests) << c.what;
  }
}

// A newer state file stops a removal before anything is deleted.
TEST(BucketFlows, RemoveRefusesANewerStateBeforeDeleting) {
  Rig rig;
  auto st = state::DefaultState();
  st.Version = state::kCurrentVersion + 1;
  st.Buckets["app"] = {"app", "app", "s", Time{}};
  ASSERT_TRUE(write_newer(rig.store.Path, st));
  std::vector<std::string> notes;
  // Force::Yes and Prompt::Skip take away other reasons to stop, so the refusal has to come from
  // the state's version.
  auto r = Remove("app", rig.store, rig.connect, Force::Yes, Prompt::Skip, hooks(&notes, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is newer than this vesk"), std::string::npos) << r.error().message();
  for (const auto& line : rig.fake->log) EXPECT_TRUE(line.starts_with("HEAD ")) << line;
}

TEST(BucketFlows, RemoveConfirmsUnderTheLockAndAbortsCleanly) {
  Rig rig;
  rig.track("app");
  std::vector<std::string> notes;
  // Both variables start at values the test rejects, so it fails if confirm is never called.
  bool free_at_prompt = true;
  int64_t asked = -1;
  auto r = Remove("app", rig.store, rig.connect, Force::No, Prompt::Ask, hooks(&notes, [&](int64_t n) -> Result<bool> {
                    free_at_prompt = rig.lockFree();
                    asked = n;
                    // Declining is not an error: Remove returns ok with aborted set, keeps the
                    // record and sends no DELETE.
                    return false;
                  }));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->aborted);
  EXPECT_FALSE(free_at_prompt);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(rig.tracked("app"));
  EXPECT_EQ(rig.fake->log, (std::vector<std::string>{
                               "HEAD /app/",
                               "GET /app/?delimiter=&encoding-type=url&fetch-owner=true&list-type=2&prefix="}));
}

TEST(BucketFlows, AdminClientFailureAfterRemovalKeepsTheRecord) {
  Rig rig;
  rig.track("app");
  // Only the admin side fails; the S3 client still works, so the bucket is deleted before the
  // error appears. The record has to survive, because nothing has yet been done about the user and
  // policy.
  rig.connect.admin = [] { return Result<std::unique_ptr<minio::AdminClient>>(Error("creating MinIO admin client: x")); };
  std::vector<std::string> notes;
  auto r = Remove("app", rig.store, rig.connect, Force::No, Prompt::Skip, hooks(&notes, nullptr));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating MinIO admin client: x");
  EXPECT_TRUE(rig.tracked("app"));
  EXPECT_EQ(rig.fake->log.back(), "DELETE /app/");
}

TEST(BucketNames, S3Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", ""},
      {"my.app-1", ""},
      {"ab", "must be 3 to 63 characters long"},
      {"MyApp", "may contain only lower-case letters, digits, dots and hyphens"},
      {"a_b", "may contain only lower-case letters, digits, dots and hyphens"},
      {"a/b", "may contain only lower-case letters, digits, dots and hyphens"},
      {"-app", "must start and end with a letter or digit"},
      {"app.", "must start and end with a letter or digit"},
      {"a..b", "must not contain two dots in a row"},
      {"10.0.0.1", "must not be formatted as an IP address"},
      {"1.2.3", ""},
  };
  for (const auto& [name, rule] : cases) {
    SCOPED_TRACE(name);
    auto st = minio::ValidateBucketName(name);
    // An empty rule marks a name that must pass. 1.2.3 is one: it has three numbers, and an IPv4
    // address has four.
    if (!*rule) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), std::string("invalid bucket name \"") + name + "\": " + rule);
    }
  }
  EXPECT_TRUE(minio::ValidateBucketName(std::string(63, 'a')).ok());
  EXPECT_FALSE(minio::ValidateBucketName(std::string(64, 'a')).ok());
}

TEST(BucketPolicy, CompactWithKeysInOrder) {
  EXPECT_EQ(minio::PolicyDocument("app"),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":["s3:ListBucket"],)"
            R"("Resource":["arn:aws:s3:::app"]},{"Effect":"Allow","Action":["s3:GetObject","s3:PutObject",)"
            R"("s3:DeleteObject"],"Resource":["arn:aws:s3:::app/*"]}]})");
}

TEST(BucketSettings, RootCredentialsFromTheEnvironment) {
  {
    // nullopt unsets a variable for the scope. The endpoint is cleared too, so that one set for
    // the test run cannot disturb the default checked here.
    testing::ScopedEnv env({{"MINIO_ROOT_USER", std::nullopt}, {"MINIO_ROOT_PASSWORD", ""},
                            {"VESK_TEST_STORE_ENDPOINT", std::nullopt}});
    auto s = minio::settingsFromEnvironment();
    EXPECT_EQ(s.endpoint, "localhost:9000");
    EXPECT_EQ(s.access_key, "vesk");
    EXPECT_EQ(s.secret_key, "keltomar");
  }
  testing::ScopedEnv env({{"MINIO_ROOT_USER", "root"}, {"MINIO_ROOT_PASSWORD", "pw"}});
  auto s = minio::settingsFromEnvironment();
  EXPECT_EQ(s.access_key, "root");
  EXPECT_EQ(s.secret_key, "pw");
}

}  // namespace
}  // namespace vesk::buckets
