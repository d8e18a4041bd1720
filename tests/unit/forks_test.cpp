// Fork ids and names, the fork's generated files, and the copy's progress
// line, without Docker or Postgres.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/fork_cmd.h"
#include "forks/forks.h"
#include "harness/fixtures.h"
#include "support/fs.h"

namespace vesk::forks {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Gives the permission bits without the file type. A failed stat gives 0, which matches none of
// the modes expected below, so a missing file fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An id is a lower-case slug, a dash and six hex digits that depend on the name as typed: "Feature
// X" and "feature-x" share the slug feature-x but get different ids. A run of separators gives a
// single dash, and those at either end are dropped.
TEST(ForkID, FromNames) {
  struct Case {
    std::string name, id;
  } cases[] = {
      {"Feature X", "feature-x-b4e1d2"},
      {"feature-x", "feature-x-c791eb"},
      {"payments/refund flow", "payments-refund-flow-7187d3"},
      {"  Leading and trailing  ", "leading-and-trailing-2368f9"},
      // 70 characters: the slug is cut at 48, where a separator falls, and
      // the dash that ended it is dropped.
      {"Refactor the checkout flow so that the payments, refunds share one way",
       "refactor-the-checkout-flow-so-that-the-payments-3060b2"},
      // Letters outside a-z separate; only what lower-cases into a-z counts.
      {"Café Crème", "caf-cr-me-703de0"},
      {"\u212Aelvin", "kelvin-4a274a"},         // the Kelvin sign is a k
      {"\u0130stanbul", "i-stanbul-24ec8f"},    // i and a combining dot
      {"a\xff" "b", "a-b-01ce02"},              // a stray byte separates
  };
  for (const auto& c : cases) {
    auto id = forkID(c.name);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message();
    EXPECT_EQ(*id, c.id) << c.name;
    // 55 is the longest id possible: 48 for the slug, one dash and six digits.
    EXPECT_LE(id->size(), 55u);
  }
  // None of these leaves a letter or digit for the slug, and a suffix alone is not accepted as an
  // id. The last is an overlong three-byte encoding of U+0130: it is invalid UTF-8, so it must not
  // yield the i that the proper two-byte form gives above.
  for (std::string name : {"", "--- !!! ///", "\u00e9\u00e0\u00fc", "\xe0\x84\xb0"}) {
    auto id = forkID(name);
    ASSERT_FALSE(id.ok()) << name << " gave " << *id;
    EXPECT_EQ(id.error().message(), "fork id must contain letters or numbers");
  }
}

TEST(ForkID, PostgresName) {
  EXPECT_EQ(postgresName("payments-refund-flow-7187d3"), "payments_refund_flow_7187d3");
  // Postgres identifiers hold at most 63 bytes, so the name is cut there. The cut takes the end of
  // the name, here the last seven letters and the "-b".
  EXPECT_EQ(postgresName(std::string(70, 'a') + "-b"), std::string(63, 'a'));
}

TEST(ForkConfig, EnvLinesRewrittenInPlace) {
  const std::string project =
      "# generated\r\n"
      "DATABASE_URL=postgres://shop:pw@db:5432/shop?sslmode=disable\r\n"
      "APP_URL=https://shop.vesk.test\n"
      " APP_URL=https://indented.example\n"
      "export SMTP_FROM=kept@example\n"
      "S3_KEY=shared\r\n"
      "SMTP_FROM=hello@shop.vesk.test\n"
      "APP_URL=again\n";
  // The database name also serves as the user, while the server, port and query of the URL stay. A
  // key counts only at the very start of a line, so the indented and exported ones are left alone,
  // and a repeated key is rewritten each time. Rewritten lines end in a bare newline even where
  // the source had a carriage return; untouched lines keep theirs. SMTP_FROM keeps the part before
  // the @.
  EXPECT_EQ(forkEnvText(project, "shop_x_abc123", "s3cret", "shop-x-abc123.vesk.dev"),
            "# generated\r\n"
            "DATABASE_URL=postgres://shop_x_abc123:s3cret@db:5432/shop_x_abc123?sslmode=disable\n"
            "APP_URL=https://shop-x-abc123.vesk.dev\n"
            " APP_URL=https://indented.example\n"
            "export SMTP_FROM=kept@example\n"
            "S3_KEY=shared\r\n"
            "SMTP_FROM=hello@shop-x-abc123.vesk.dev\n"
            "APP_URL=https://shop-x-abc123.vesk.dev\n");
  // No final newline stays without one; absent keys are not added.
  EXPECT_EQ(forkEnvText("A=1\nAPP_URL=x", "d", "p", "h"), "A=1\nAPP_URL=https://h");
  EXPECT_EQ(forkEnvText("", "d", "p", "h"), "");
}

// The overlay as a project's central file is written, for project NAME.
std::string overlayFor(const std::string& name) {
  std::string text =
      "# Generated for vesk: project NAME.\n"
      "services:\n"
      "    NAME:\n"
      "        env_file:\n"
      "            - /home/ada/.config/vesk/projects/NAME/env\n"
      "        networks:\n"
      "            - default\n"
      "            - vesk\n"
      "        labels:\n"
      "            - \"traefik.enable=true\"\n"
      "            - \"traefik.http.routers.NAME.rule=Host(`NAME.vesk.test`)\"\n"
      "            - \"traefik.http.routers.NAME-api.rule=Host(`NAME.vesk.test`) && PathPrefix(`/api`)\"\n"
      "            - \"traefik.http.routers.NAME-api.service=NAME-api\"\n"
      "            - \"traefik.http.services.NAME.loadbalancer.server.port=3000\"\n"
      "    worker:\n"
      "        labels:\n"
      "            traefik.http.routers.NAME-w.service: \"NAME-w\"\n"
      "            traefik.http.routers.NAMEx.rule: Host(`NAMEx.vesk.test`)\n"
      "networks:\n"
      "    vesk:\n"
      "        external: true\n";
  // The search starts over after each replacement, so it ends only because no name used here
  // contains NAME itself.
  for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
  return text;
}

// Only what the overlay derives from the project's name follows the fork;
// names that are also the overlay's own words (a service, the home's
// .config, the network) stay as they are.
TEST(ForkConfig, OverlayRenamedWhereTheNameStandsForTheProject) {
  // Each name goes through the whole overlay. With "vesk", the path .config/vesk/projects/vesk/env
  // may change only after projects/, and vesk.vesk.test only in its first label. With "e",
  // replacing every match would break nearly every word.
  for (const std::string name : {"shop", "web", "config", "vesk", "traefik", "projects", "e"}) {
    const std::string id = name + "-feature-abc123";
    // NAME marks the places that keep the project's name and ID those that take the fork's. The
    // service key stays, and so does NAMEx, a longer name that merely starts with the project's.
    std::string want =
        "# Generated for vesk: project NAME.\n"
        "services:\n"
        "    NAME:\n"
        "        env_file:\n"
        "            - /home/ada/.config/vesk/projects/ID/env\n"
        "        networks:\n"
        "            - default\n"
        "            - vesk\n"
        "        labels:\n"
        "            - \"traefik.enable=true\"\n"
        "            - \"traefik.http.routers.ID.rule=Host(`ID.vesk.test`)\"\n"
        "            - \"traefik.http.routers.ID-api.rule=Host(`ID.vesk.test`) && PathPrefix(`/api`)\"\n"
        "            - \"traefik.http.routers.ID-api.service=ID-api\"\n"
        "            - \"traefik.http.services.ID.loadbalancer.server.port=3000\"\n"
        "    worker:\n"
        "        labels:\n"
        "            traefik.http.routers.ID-w.service: \"ID-w\"\n"
        "            traefik.http.routers.NAMEx.rule: Host(`NAMEx.vesk.test`)\n"
        "networks:\n"
        "    vesk:\n"
        "        external: true\n";
    for (size_t at; (at = want.find("NAME")) != std::string::npos;) want.replace(at, 4, name);
    // NAME has to be filled in first, since the ids contain the project's name. Both loops end
    // because names and ids are lower case and cannot bring a placeholder back.
    for (size_t at; (at = want.find("ID")) != std::string::npos;) want.replace(at, 2, id);
    EXPECT_EQ(forkComposeText(overlayFor(name), name, id), want) << name;
  }
  // Cut short anywhere, the text never reads past its end.
  const std::string whole = overlayFor("web");
  // The results are dropped: the loop matters for running every cut, from empty to whole, without
  // a crash.
  for (size_t n = 0; n <= whole.size(); ++n) (void)forkComposeText(whole.substr(0, n), "web", "web-x");
  // The end of the text closes a name just as a slash or a quote does.
  EXPECT_EQ(forkComposeText("/projects/web", "web", "web-x"), "/projects/web-x");
  // An empty name would match at every position, so the text has to come back unchanged.
  EXPECT_EQ(forkComposeText("x", "", "id"), "x");
}

// Gives each test its own home directory holding an empty project "shop", with VESK_HOME pointing
// at it. Tests add the source files they need and then call write().
class ForkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the project's directory is made here; the fork's is left to writeForkConfig.
    ASSERT_TRUE(fs::mkdir_all(dir / "home/projects/shop", 0755).ok());
  }
  std::string project(const std::string& leaf) { return dir / ("home/projects/shop/" + leaf); }
  std::string fork(const std::string& leaf) { return dir / ("home/projects/shop-x-abc123/" + leaf); }
  Status write() {
    // The last argument is the ending of the fork's host name, which makes it
    // shop-x-abc123.vesk.dev.
    return writeForkConfig("shop", "shop-x-abc123", "shop_x_abc123", "pw", dir / "home/projects/shop-x-abc123",
                           "dev");
  }

  TempDir dir;
  // Declared after dir because its value is built from dir. Members are destroyed in reverse
  // order, so it also goes before the directory does.
  ScopedEnv env{{"VESK_HOME", dir / "home"}};
};

TEST_F(ForkFiles, WrittenFromTheProjectsCentralFiles) {
  write_text(project("env"), "APP_URL=https://shop.vesk.dev\nCACHE=redis://cache\n");
  // The overlay holds the real path of the project's env file, so the copy has to point at the
  // fork's own env file instead.
  write_text(project("compose.vesk.yml"), "env_file: " + project("env") + "\n");
  auto st = write();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(read_text(fork("env")), "APP_URL=https://shop-x-abc123.vesk.dev\nCACHE=redis://cache\n");
  EXPECT_EQ(read_text(fork("compose.vesk.yml")), "env_file: " + fork("env") + "\n");
  // The env file can carry the database password inside DATABASE_URL, so only its owner may read
  // it, while the overlay is readable by all.
  EXPECT_EQ(modeOf(fork("env")), 0600u);
  EXPECT_EQ(modeOf(fork("compose.vesk.yml")), 0644u);
  EXPECT_EQ(modeOf(dir / "home/projects/shop-x-abc123"), 0755u);
  EXPECT_EQ(read_text(project("env")), "APP_URL=https://shop.vesk.dev\nCACHE=redis://cache\n") << "source untouched";
}

TEST_F(ForkFiles, MissingSourcesNamed) {
  auto noEnv = write();
  ASSERT_FALSE(noEnv.ok());
  // Only the start is compared, which leaves the system's own error text out of the test.
  EXPECT_TRUE(noEnv.error().message().starts_with("reading source project env: open " + project("env")))
      << noEnv.error().message();

  write_text(project("env"), "A=1\n");
  auto noCompose = write();
  ASSERT_FALSE(noCompose.ok());
  EXPECT_TRUE(noCompose.error().message().starts_with("reading source project compose config: open " +
                                                      project("compose.vesk.yml")))
      << noCompose.error().message();
  // The env file is written before the overlay is read, so a missing overlay leaves the fork half
  // made. A caller that gets this error has to expect files in the fork's directory.
  EXPECT_EQ(read_text(fork("env")), "A=1\n") << "what was written stays";
}

TEST(ForkProgress, Line) {
  struct Case {
    int64_t bytes;
    std::string text;
  } sizes[] = {{-1, "0 B"},         {0, "0 B"},           {999, "999 B"},           {1000, "1.0 kB"},
               {9999, "9.9 kB"},    {10000, "10 kB"},     {999999, "999 kB"},       {412'345'678, "412 MB"},
               {999'999'999, "999 MB"}, {1'234'567'890, "1.2 GB"}, {12'500'000'000'000, "12 TB"}};
  // Units step by 1000 and digits are cut, not rounded: 9999 gives 9.9 kB and 999999 gives 999 kB,
  // not 1.0 MB. One decimal is shown below 10 of a unit and none from there on. A negative size
  // reads as 0 B.
  for (const auto& c : sizes) EXPECT_EQ(cli::formatBytes(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(cli::copyProgressLine({"shop", "shop_feature_x_b4e1d2", 412'000'000, 1'200'000'000}),
            "Copying shop \u2192 shop_feature_x_b4e1d2: 412 MB of 1.2 GB");
  // The copy can measure larger than its source, so the amount done is held at the total: 1.3 GB
  // shows as 1.2 GB.
  EXPECT_EQ(cli::copyProgressLine({"a", "b", 1'300'000'000, 1'200'000'000}), "Copying a \u2192 b: 1.2 GB of 1.2 GB");
}

}  // namespace
}  // namespace vesk::forks
