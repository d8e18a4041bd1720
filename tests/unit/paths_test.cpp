#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "harness/fixtures.h"
#include "paths/paths.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using Var = std::optional<std::string>;

TEST(HomePaths, BaseFollowsEnvironmentPrecedence) {
  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  struct Case {
    const char* name;
    Var vesk_home, xdg, home;
    std::string want;   // the home when found
    std::string error;  // empty: found
  } cases[] = {
      {"VESK_HOME wins over the rest", "/v/home/", "/x", "/h", "/v/home", ""},
      {"VESK_HOME is cleaned", "/v//a/../b/.", std::nullopt, "/h", "/v/b", ""},
      {"relative VESK_HOME is refused", "relative/dir", "/x", "/h", "",
       R"(VESK_HOME must be an absolute path, got "relative/dir")"},
      {"a tilde is not expanded", "~/x", std::nullopt, "/h", "", R"(VESK_HOME must be an absolute path, got "~/x")"},
      {"empty VESK_HOME counts as unset", "", "/x/", "/h", "/x/vesk", ""},
      {"XDG alone ends in /vesk", std::nullopt, "/x", "/h", "/x/vesk", ""},
      {"relative XDG is ignored", std::nullopt, "cfg", "/h", "/h/.config/vesk", ""},
      {"user home", std::nullopt, "", "/h/", "/h/.config/vesk", ""},
      {"user home kept relative", std::nullopt, std::nullopt, "rel", "rel/.config/vesk", ""},
      {"user home not consulted with VESK_HOME", "/v", std::nullopt, std::nullopt, "/v", ""},
      {"user home not consulted with XDG", std::nullopt, "/x", "", "/x/vesk", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VESK_HOME", c.vesk_home}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    auto base = paths::Base();
    if (c.error.empty()) {
      ASSERT_TRUE(base.ok()) << c.name << ": " << base.error().message();
      EXPECT_EQ(*base, c.want) << c.name;
    } else {
      ASSERT_FALSE(base.ok()) << c.name << ": " << *base;
      EXPECT_EQ(base.error().message(), c.error) << c.name;
      EXPECT_EQ(paths::Config().error().message(), c.error) << c.name;
    }
  }
}

TEST(HomePaths, FilesAndDirsBelowTheHome) {
  ScopedEnv env({{"VESK_HOME", "/v"}});
  struct Case {
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {paths::Config(), "/v/config.json"},
      {paths::State(), "/v/state.json"},
      {paths::StateLock(), "/v/state.json.lock"},
      {paths::Compose(), "/v/compose.yml"},
      {paths::ComposeLocal(), "/v/compose.local.yml"},
      {paths::Certs(), "/v/certs"},
      {paths::Data(), "/v/data"},
      {paths::Projects(), "/v/projects"},
      {paths::Project("app"), "/v/projects/app"},
      {paths::ProjectEnv("app"), "/v/projects/app/env"},
      {paths::ProjectCompose("app"), "/v/projects/app/compose.vesk.yml"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.want;
    EXPECT_EQ(*c.got, c.want);
  }
}

TEST(HomePaths, HomeIsRecomputedOnEveryCall) {
  ScopedEnv env({{"VESK_HOME", "/one"}});
  EXPECT_EQ(*paths::State(), "/one/state.json");
  env.set("VESK_HOME", "/two");
  EXPECT_EQ(*paths::State(), "/two/state.json");
}

TEST(HomePaths, UserHomeFromThePasswordDatabaseWithoutHOME) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (Var home : {Var(std::nullopt), Var("")}) {
    ScopedEnv env({{"VESK_HOME", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"HOME", home}});
    auto base = paths::Base();
    ASSERT_TRUE(base.ok()) << base.error().message();
    EXPECT_EQ(*base, fs::join(pw->pw_dir, ".config/vesk"));
  }
}

TEST(HomePaths, UnknownUserHomeFailsEveryFunction) {
  auto messages = testing::as_homeless_user([] {
    ScopedEnv env({{"VESK_HOME", std::nullopt}, {"XDG_CONFIG_HOME", ""}});
    std::string out;
    for (auto r : {paths::Base(), paths::Config(), paths::State(), paths::StateLock(), paths::Compose(),
                   paths::ComposeLocal(), paths::Certs(), paths::Data(), paths::Projects(), paths::Project("a"),
                   paths::ProjectEnv("a"), paths::ProjectCompose("a")})
      out += (r.ok() ? "found " + *r : r.error().message()) + "\n";
    return out;
  });
  if (!messages) GTEST_SKIP() << "needs root to become a user without a home";
  std::string want;
  for (int i = 0; i < 12; ++i) want += "resolving user home directory: $HOME is not defined\n";
  EXPECT_EQ(*messages, want);
}

TEST(HomePaths, ProjectNameCheck) {
  ScopedEnv env({{"VESK_HOME", "/v"}});
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", "project name cannot be empty"},
      {".", R"(invalid project name ".")"},
      {"..", R"(invalid project name "..")"},
      {"a/b", R"(invalid project name "a/b")"},
      {"/abs", R"(invalid project name "/abs")"},
      {"a\\b", R"(invalid project name "a\\b")"},
      {"../x", R"(invalid project name "../x")"},
      {std::string("app\0x", 5), R"(invalid project name "app\x00x")"},
      {"app", ""},
      {"0my_app-2", ""},
      {"a..b", R"(invalid project name "a..b": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {".hidden", R"(invalid project name ".hidden": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {"-app", R"(invalid project name "-app": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {"_app", R"(invalid project name "_app": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {"MyApp", R"(invalid project name "MyApp": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {"my app", R"(invalid project name "my app": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
      {"caf\xc3\xa9", R"(invalid project name "café": use lower-case letters, digits, '-' and '_', starting with a letter or digit)"},
  };
  for (const auto& c : cases) {
    for (auto r : {paths::Project(c.name), paths::ProjectEnv(c.name), paths::ProjectCompose(c.name)}) {
      if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
        EXPECT_EQ(r->rfind("/v/projects/" + c.name, 0), 0u) << *r;
      } else {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST(HomePaths, NameIsCheckedBeforeTheHome) {
  ScopedEnv env({{"VESK_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
  auto r = paths::Project("..");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), R"(invalid project name "..")");
}

TEST(HomePaths, NothingIsCreated) {
  TempDir tmp;
  ScopedEnv env({{"VESK_HOME", tmp / "home"}});
  ASSERT_TRUE(paths::ProjectCompose("app").ok());
  struct stat st {};
  EXPECT_NE(::stat((tmp / "home").c_str(), &st), 0);
}

}  // namespace
}  // namespace vesk
