#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/config.h"
#include "harness/fixtures.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::TempDir;

TEST(ConfigNormalize, TrimsFoldsAndRefuses) {
  // 253 bytes: three labels of 63, one of 61.
  const std::string kLongest =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  struct Case {
    std::string in;
    std::string want;   // when accepted
    std::string error;  // empty: accepted
  } cases[] = {
      {"test", "test", ""},
      {".Pi.", "pi", ""},
      {" pi.test ", "pi.test", ""},
      {"\t..Dev.Local..\n", "dev.local", ""},
      {"a-b.x1", "a-b.x1", ""},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      // Unicode white space is trimmed too: no-break space, ideographic space, NEL.
      {"\xc2\xa0pi\xe3\x80\x80", "pi", ""},
      {"\xc2\x85.pi.\xe2\x80\xa8", "pi", ""},
      {std::string(63, 'a') + "." + std::string(63, 'b'), "", ""},
      {kLongest, kLongest, ""},
      {"", "", "root_domain cannot be empty"},
      {".", "", "root_domain cannot be empty"},
      {" .. ", "", "root_domain cannot be empty"},
      {"\xe2\x80\x83", "", "root_domain cannot be empty"},
      {"a..b", "", R"(invalid root_domain "a..b")"},
      {" A..b ", "", R"(invalid root_domain " A..b ")"},
      {"pi/test", "", R"(invalid root_domain "pi/test")"},
      {"/pi", "", R"(invalid root_domain "/pi")"},
      {"pi\\test", "", R"(invalid root_domain "pi\\test")"},
      // Only DNS labels: nothing that could break out of the files it is written into.
      {"te\"st\n#x", "", R"(invalid root_domain "te\"st\n#x")"},
      {"pi. .test", "", R"(invalid root_domain "pi. .test")"},
      {"pi test", "", R"(invalid root_domain "pi test")"},
      {"a_b.test", "", R"(invalid root_domain "a_b.test")"},
      {"pi`", "", R"(invalid root_domain "pi`")"},
      {"-pi.test", "", R"(invalid root_domain "-pi.test")"},
      {"pi-.test", "", R"(invalid root_domain "pi-.test")"},
      {"caf\xc3\xa9", "", R"(invalid root_domain "café")"},
      {"pi\xc2\xa0test", "", R"(invalid root_domain "pi\u00a0test")"},
      {std::string(64, 'a') + ".test", "", "invalid root_domain \"" + std::string(64, 'a') + ".test\""},
      {kLongest + "b", "", "invalid root_domain \"" + kLongest + "b\""},
  };
  for (const auto& c : cases) {
    config::Config cfg{c.in};
    auto st = cfg.Normalize();
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << c.in << ": " << st.error().message();
      if (!c.want.empty()) {
        EXPECT_EQ(cfg.RootDomain, c.want) << c.in;
      }
    } else {
      ASSERT_FALSE(st.ok()) << c.in;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(cfg.RootDomain, c.in) << "a refused value must leave the record alone";
    }
  }
}

TEST(ConfigNames, DerivedFromRootDomain) {
  config::Config cfg{"pi"};
  EXPECT_EQ(cfg.ServiceHost("traefik"), "traefik.pi");
  EXPECT_EQ(cfg.ProjectDomain(), "vesk.pi");
  EXPECT_EQ(cfg.ProjectHost("My App"), "My App.vesk.pi");
  EXPECT_EQ(cfg.StorePublicURL("media"), "https://store.pi/media");
  EXPECT_EQ(cfg.QuilloPublicURL(), "https://sms.pi");
  EXPECT_EQ(cfg.SMTPFrom("app"), "hello@app.vesk.pi");
  EXPECT_EQ(cfg.ServiceCertFile(), "traefik.pi+3.pem");
  EXPECT_EQ(cfg.ServiceCertKeyFile(), "traefik.pi+3-key.pem");
  EXPECT_EQ(cfg.ProjectWildcardCertFile(), "_wildcard.vesk.pi+1.pem");
  EXPECT_EQ(cfg.ProjectWildcardCertKeyFile(), "_wildcard.vesk.pi+1-key.pem");
  EXPECT_EQ(config::Config{}.RootDomain, "test");
}

TEST(ConfigLoad, DecodesOverTheDefault) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  struct Case {
    std::string text;
    std::string want;   // root domain when loaded
    std::string error;  // empty: loads
  } cases[] = {
      {"{}", "test", ""},
      {"null", "test", ""},
      {R"({"root_domain": null})", "test", ""},
      {R"({"root_domain": "Test."})", "test", ""},
      {R"({"root_domain": "pi", "extra": [1, 2], "other": {"x": 1}})", "pi", ""},
      {R"({"root_domain": ""})", "", "root_domain cannot be empty"},
      {R"({"root_domain": "a..b"})", "", R"(invalid root_domain "a..b")"},
      {R"({"root_domain": "te\"st\n#x"})", "", R"(invalid root_domain "te\"st\n#x")"},
      {R"({"root_domain": 5})", "", "parsing config file: root_domain: expected a string, found number"},
      {R"(["pi"])", "", "parsing config file: expected a JSON object, found array"},
      {"", "", "parsing config file: parse error at line 1, column 1: syntax error while parsing value - "
               "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"root_domain": "pi")", "", "parsing config file: parse error at line 1, column 21: syntax error "
                                      "while parsing object - unexpected end of input; expected '}'"},
      {"{\"root_domain\": \"pi\"}\ngarbage", "",
       "parsing config file: parse error at line 2, column 1: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"root_domain": pi})", "",
       "parsing config file: parse error at line 1, column 17: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    testing::write_text(path, c.text);
    auto cfg = config::Load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << c.text << ": " << cfg.error().message();
      EXPECT_EQ(cfg->RootDomain, c.want) << c.text;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.text;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
    // Loading never rewrites the file.
    EXPECT_EQ(*fs::read_file(path), c.text);
  }
}

TEST(ConfigLoad, MissingFileIsDefaultOtherFailuresAreNot) {
  TempDir tmp;
  auto cfg = config::Load(tmp / "absent/config.json");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->RootDomain, "test");
  EXPECT_NE(::access((tmp / "absent").c_str(), F_OK), 0);

  ASSERT_TRUE(fs::mkdir_all(tmp / "dir.json", 0755).ok());
  auto bad = config::Load(tmp / "dir.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading config file: read " + (tmp / "dir.json") + ": is a directory");
}

TEST(ConfigSave, WritesExactBytesAndModes) {
  TempDir tmp;
  const std::string dir = tmp / "a/b";
  const std::string path = dir + "/config.json";
  ::umask(022);
  ASSERT_TRUE(config::Save(path, config::Config{" .Pi. "}).ok());
  EXPECT_EQ(*fs::read_file(path), "{\n    \"root_domain\": \"pi\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary file is left beside it.
  EXPECT_EQ(testing::list_dir(dir), std::vector<std::string>{"config.json"});

  // Extra keys do not survive a load and save.
  testing::write_text(path, R"({"root_domain":"x.y","extra":1})");
  auto cfg = config::Load(path);
  ASSERT_TRUE(cfg.ok());
  ASSERT_TRUE(config::Save(path, *cfg).ok());
  EXPECT_EQ(*fs::read_file(path), "{\n    \"root_domain\": \"x.y\"\n}\n");
}

TEST(ConfigSave, RefusesInvalidDomainWithoutWriting) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  auto st = config::Save(path, config::Config{"a/b"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(invalid root_domain "a/b")");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST(ConfigSave, ReportsUncreatableDirectory) {
  TempDir tmp;
  testing::write_text(tmp / "file", "");
  auto st = config::Save(tmp / "file/config.json", config::Config{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "creating config directory: mkdir " + (tmp / "file") + ": not a directory");
}

}  // namespace
}  // namespace vesk
