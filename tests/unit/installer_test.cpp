/*
 * Runs compose::Installer on a temporary home and compares its report with what is on disk. A
 * result holds a status and an optional summary: a hard failure has only the status, while a dry
 * run that meets conflicts has both. Home::install unwraps results that must succeed, and tests
 * that expect an error call Install directly. File reports are matched by position against
 * Home::files(), so that order is part of what is checked. Expected asset texts are taken from the
 * embedded assets, with the host names replaced where another root domain is configured.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "compose/installer.h"
#include "config/config.h"
#include "harness/fixtures.h"
#include "state/state.h"
#include "support/embed.h"
#include "support/fs.h"

namespace vesk {
namespace {

using compose::DryRun;
using compose::Force;
using testing::TempDir;

// Looks for an exact relative path. An unknown one records a failure and yields an empty text,
// since gtest's ASSERT macros cannot be used in a function that returns a value.
std::string embedded(std::string_view rel) {
  for (const auto& f : embed::stack_assets())
    if (f.path == rel) return std::string(f.data);
  ADD_FAILURE() << "no embedded " << rel;
  return "";
}

void put(const std::string& path, const std::string& text) {
  testing::write_text(path, text);
}

// Turns a read error into a text in angle brackets, so a comparison with the wanted contents fails
// and shows the cause.
std::string read(const std::string& path) {
  auto r = fs::read_file(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// Returns 0 when stat fails, which none of the modes expected here equals, so a missing file fails
// the check. Links are followed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// F_OK asks only whether the path leads to something, so a file without read permission counts as
// well.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1)) ++n;
  return n;
}

// Members are initialised in the order they are declared, and the later ones are built from tmp
// and home, so those two must stay first. The home directory is only named here, not created; a
// test that wants files in it before installing has to make it.
struct Home {
  TempDir tmp;
  std::string home = tmp / "home/.config/vesk";
  // The values are matched to the installer's fields by position, and all are plain strings, so a
  // swapped pair would still compile.
  compose::Installer in{home,
                        home + "/certs",
                        home + "/data",
                        home + "/compose.local.yml",
                        home + "/config.json",
                        home + "/state.json",
                        home + "/state.json.lock"};
  std::string compose = home + "/compose.yml";
  std::string tls = home + "/traefik/dynamic/tls.yml";
  std::string traefik = home + "/traefik/traefik.yml";

  // Lists the files in the order the installer reports them: config, the three embedded assets,
  // then the local override. The state file is absent because it is reported through StateInit.
  std::vector<std::string> files() const { return {in.ConfigPath, compose, tls, traefik, in.ComposeLocalPath}; }
  // Checks each report's path while collecting its status, so tests that compare only statuses
  // also verify the order. A newly reported file needs its entry in files(), which is indexed by
  // report position.
  std::vector<std::string> statuses(const compose::Summary& s) const {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.FileReports.size(); ++i) {
      EXPECT_EQ(s.FileReports[i].Path, files()[i]);
      out.push_back(s.FileReports[i].Status);
    }
    return out;
  }
  // Uses EXPECT because it returns a value. If the summary is missing, an empty one is returned,
  // so the test goes on to fail on its own comparisons and does not crash.
  compose::Summary install(Force force = Force::No, DryRun dry = DryRun::No) const {
    auto r = in.Install(force, dry);
    EXPECT_TRUE(r.status.ok()) << r.status.error().message();
    EXPECT_TRUE(r.summary.has_value());
    return r.summary.value_or(compose::Summary{});
  }
};

using Strings = std::vector<std::string>;

TEST(Installer, FirstRunThenSecondRun) {
  Home h;
  auto first = h.install();
  EXPECT_EQ(h.statuses(first), Strings(5, "written"));
  // Parents come before children. The missing directories above the home are created as well but
  // are not reported.
  EXPECT_EQ(first.DirsCreated,
            (Strings{h.home, h.in.CertsDir, h.in.DataDir, h.home + "/traefik", h.home + "/traefik/dynamic"}));
  EXPECT_EQ(first.FilesWritten, h.files());
  EXPECT_TRUE(first.FilesSkipped.empty());
  EXPECT_TRUE(first.ConfigInit);
  EXPECT_TRUE(first.StateInit);

  // The default root domain is "test", the one the embedded assets are written for, so rendering
  // leaves them unchanged and they can be compared byte for byte.
  EXPECT_EQ(read(h.compose), embedded("compose.yml"));
  EXPECT_EQ(read(h.tls), embedded("traefik/dynamic/tls.yml"));
  EXPECT_EQ(read(h.traefik), embedded("traefik/traefik.yml"));
  EXPECT_EQ(read(h.in.ComposeLocalPath),
            "# Compose local override file.\n"
            "# Add machine-specific Docker Compose overrides here; this file is never overwritten by vesk.\n");
  // 31 bytes for the first line and 94 for the second, newlines included; no terminating zero is
  // counted.
  EXPECT_EQ(compose::kComposeLocalStub.size(), 125u);
  EXPECT_EQ(read(h.in.ConfigPath), "{\n    \"root_domain\": \"test\"\n}\n");
  EXPECT_EQ(read(h.in.StatePath), *state::encode(state::DefaultState()));
  EXPECT_TRUE(exists(h.in.StateLockPath));
  for (const auto& f : h.files()) EXPECT_EQ(modeOf(f), 0644u) << f;
  // The state file is readable by its owner alone, unlike the files above.
  EXPECT_EQ(modeOf(h.in.StatePath), 0600u);
  for (const auto& d : first.DirsCreated) EXPECT_EQ(modeOf(d), 0755u) << d;

  // Nothing changed in between, so every file must move from the written to the skipped list and
  // both init flags must be off.
  auto second = h.install();
  EXPECT_EQ(h.statuses(second), Strings(5, "up to date"));
  EXPECT_TRUE(second.DirsCreated.empty());
  EXPECT_TRUE(second.FilesWritten.empty());
  EXPECT_EQ(second.FilesSkipped, h.files());
  EXPECT_FALSE(second.ConfigInit);
  EXPECT_FALSE(second.StateInit);
}

TEST(Installer, RecreatesWhatWentMissingButNeverReplacesOwnedFiles) {
  Home h;
  h.install();
  // Removes one asset, the state and one directory. Each shows up in a different part of the
  // summary: a file status, StateInit and DirsCreated.
  ASSERT_EQ(::unlink(h.tls.c_str()), 0);
  ASSERT_EQ(::unlink(h.in.StatePath.c_str()), 0);
  ASSERT_EQ(::rmdir(h.in.DataDir.c_str()), 0);
  // Edited state and stub are the user's: never rewritten, even with force.
  put(h.in.ComposeLocalPath, "services: {}\n");
  auto s = h.install(Force::Yes);
  EXPECT_EQ(h.statuses(s), (Strings{"up to date", "up to date", "written", "up to date", "up to date"}));
  EXPECT_EQ(s.DirsCreated, Strings{h.in.DataDir});
  EXPECT_TRUE(s.StateInit);
  EXPECT_FALSE(s.ConfigInit);
  EXPECT_EQ(read(h.in.ComposeLocalPath), "services: {}\n");

  // An empty object differs from the default state but can be read, so it must survive a forced
  // install unchanged.
  put(h.in.StatePath, "{}");
  h.install(Force::Yes);
  EXPECT_EQ(read(h.in.StatePath), "{}");

  // A state that cannot be read is reported, never replaced.
  put(h.in.StatePath, "");
  // The state is read in a dry run too, so both modes must report the same error and leave the
  // file empty.
  for (auto dry : {DryRun::No, DryRun::Yes}) {
    auto r = h.in.Install(Force::Yes, dry);
    EXPECT_FALSE(r.summary.has_value());
    ASSERT_FALSE(r.status.ok());
    // rfind with position 0 tests for a prefix; the parser's own words after it are left open.
    EXPECT_EQ(r.status.error().message().rfind("initialising state: reading state: parsing state file: ", 0), 0u)
        << r.status.error().message();
    EXPECT_EQ(read(h.in.StatePath), "");
  }
}

TEST(Installer, DryRunOnEmptyMachineChangesNothing) {
  Home h;
  // The lists and init flags are the same as for a real first run; only the statuses say "would
  // write".
  auto s = h.install(Force::No, DryRun::Yes);
  EXPECT_EQ(h.statuses(s), Strings(5, "would write"));
  EXPECT_EQ(s.DirsCreated,
            (Strings{h.home, h.in.CertsDir, h.in.DataDir, h.home + "/traefik", h.home + "/traefik/dynamic"}));
  EXPECT_EQ(s.FilesWritten, h.files());
  EXPECT_TRUE(s.ConfigInit);
  EXPECT_TRUE(s.StateInit);
  // Checks the topmost directory an install would create, so nothing below it can exist either.
  EXPECT_FALSE(exists(h.tmp / "home"));
}

TEST(Installer, EditedAssetsConflictUnlessForced) {
  Home h;
  h.install();
  const std::string edited = "# mine\n";
  // Edits two of the three assets; traefik.yml stays as installed and must still count as up to
  // date.
  auto edit = [&] {
    put(h.compose, edited);
    put(h.tls, edited);
  };
  edit();
  const std::string composeMsg =
      h.compose + " already exists and differs from the embedded version (use --force to overwrite)";
  const std::string tlsMsg = h.tls + " already exists and differs from the embedded version (use --force to overwrite)";

  // Without a dry run the first conflict in walk order stops everything.
  auto hard = h.in.Install(Force::No, DryRun::No);
  EXPECT_FALSE(hard.summary.has_value());
  ASSERT_FALSE(hard.status.ok());
  // A hard stop puts the step in front of the message, while the dry run below lists the bare
  // messages.
  EXPECT_EQ(hard.status.error().message(), "installing " + h.compose + ": " + composeMsg);

  // A dry run reports every conflict and still returns the summary.
  auto dry = h.in.Install(Force::No, DryRun::Yes);
  // The summary is present although the status is an error, so callers must look at both.
  ASSERT_TRUE(dry.summary.has_value());
  EXPECT_EQ(h.statuses(*dry.summary),
            (Strings{"up to date", "would conflict", "would conflict", "up to date", "up to date"}));
  EXPECT_EQ(dry.summary->FilesSkipped, (Strings{h.in.ConfigPath, h.traefik, h.in.ComposeLocalPath}));
  // Conflicting files appear in neither list; only their status and the error tell of them.
  EXPECT_TRUE(dry.summary->FilesWritten.empty());
  ASSERT_FALSE(dry.status.ok());
  // One line per conflict, in the order of the file reports.
  EXPECT_EQ(dry.status.error().message(), composeMsg + "\n" + tlsMsg);

  // Force turns the conflicts into planned writes, and the dry run still leaves the edited texts
  // in place.
  auto forcedDry = h.install(Force::Yes, DryRun::Yes);
  EXPECT_EQ(h.statuses(forcedDry), (Strings{"up to date", "would write", "would write", "up to date", "up to date"}));
  EXPECT_EQ(read(h.compose), edited);
  EXPECT_EQ(read(h.tls), edited);

  auto forced = h.install(Force::Yes);
  EXPECT_EQ(h.statuses(forced), (Strings{"up to date", "written", "written", "up to date", "up to date"}));
  EXPECT_EQ(forced.FilesWritten, (Strings{h.compose, h.tls}));
  EXPECT_EQ(read(h.compose), embedded("compose.yml"));
  EXPECT_EQ(read(h.tls), embedded("traefik/dynamic/tls.yml"));
}

TEST(Installer, RewritesReplaceFilesWhole) {
  Home h;
  h.install();
  put(h.compose, "# edited\n");
  // A mode other than the installer's 0644, so that keeping it can be told from setting it anew.
  ASSERT_EQ(::chmod(h.compose.c_str(), 0600), 0);
  // A reader of the old file, like Compose loading it, never sees a mix.
  std::FILE* reader = std::fopen(h.compose.c_str(), "r");
  ASSERT_NE(reader, nullptr);
  h.install(Force::Yes);
  char buf[64] = {};
  // The stream has fetched nothing before the install, so these 9 bytes, "# edited" and a newline,
  // come from the old file after its name was given to the new one.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, reader), 9u);
  EXPECT_STREQ(buf, "# edited\n");
  std::fclose(reader);
  EXPECT_EQ(read(h.compose), embedded("compose.yml"));
  EXPECT_EQ(modeOf(h.compose), 0600u) << "a replaced file keeps its mode";
  std::vector<std::string> names = testing::list_dir(h.home);
  std::sort(names.begin(), names.end());
  // The exact listing would also show a temporary file left behind by the rewrite.
  EXPECT_EQ(names, (Strings{"certs", "compose.local.yml", "compose.yml", "config.json", "data", "state.json",
                            "state.json.lock", "traefik"}));
}

TEST(Installer, RendersForConfiguredRootDomain) {
  Home h;
  // Nothing has created the home directory yet, so Save has to make it. The install then finds a
  // config and must use it as it is.
  ASSERT_TRUE(config::Save(h.in.ConfigPath, config::Config{"pi"}).ok());
  auto s = h.install();
  EXPECT_FALSE(s.ConfigInit);
  EXPECT_EQ(read(h.in.ConfigPath), "{\n    \"root_domain\": \"pi\"\n}\n");

  std::string want = embedded("compose.yml");
  // Builds the expected text independently of the renderer by replacing the four host names in the
  // embedded file.
  for (std::string svc : {"traefik", "store", "mail", "sms"}) {
    const std::string from = svc + ".test", to = svc + ".pi";
    // Without this check, a name that no longer occurs in the asset would make its replacement
    // pass without testing anything.
    EXPECT_GT(count(want, from), 0u) << svc;
    // The search resumes behind the inserted text, so a replacement is never searched again.
    for (size_t i = want.find(from); i != std::string::npos; i = want.find(from, i + to.size()))
      want.replace(i, from.size(), to);
  }
  EXPECT_EQ(read(h.compose), want);
  // Fixed examples that do not depend on the loop above, in case it and the renderer agree on a
  // wrong text.
  EXPECT_NE(want.find("Host(`traefik.pi`)"), std::string::npos);
  EXPECT_NE(want.find("QUILLO_PUBLIC_BASE_URL: https://sms.pi"), std::string::npos);

  const std::string tls = read(h.tls);
  for (std::string f : {"traefik.pi+3.pem", "traefik.pi+3-key.pem", "_wildcard.vesk.pi+1.pem",
                        "_wildcard.vesk.pi+1-key.pem"}) {
    EXPECT_NE(tls.find("/etc/certs/" + f), std::string::npos) << f;
  }
  // The names checked above are the wanted ones; this shows that no old one remains beside them.
  EXPECT_EQ(tls.find(".test"), std::string::npos);
  EXPECT_EQ(read(h.traefik), embedded("traefik/traefik.yml"));

  // The earlier install under "test" now conflicts, as after set-domain.
  ASSERT_TRUE(config::Save(h.in.ConfigPath, config::Config{"dev"}).ok());
  // The files on disk were rendered for "pi" and the config now says "dev", so both rendered
  // assets differ from what would be installed. The config and the unrendered traefik.yml stay up
  // to date.
  auto dry = h.in.Install(Force::No, DryRun::Yes);
  ASSERT_TRUE(dry.summary.has_value());
  EXPECT_EQ(h.statuses(*dry.summary),
            (Strings{"up to date", "would conflict", "would conflict", "up to date", "up to date"}));
}

TEST(Installer, RenderReplacesEachNameOnce) {
  struct Case {
    // rel decides which names are replaced: hosts in compose.yml, only certificate file names in
    // tls.yml, so mail.test stays there, and nothing for other paths. It must match exactly, as
    // the "./compose.yml" row shows.
    std::string rel, in, root, want;
  } cases[] = {
      {"compose.yml", "Host(`traefik.test`) https://sms.test mail.test store.test", "pi",
       "Host(`traefik.pi`) https://sms.pi mail.pi store.pi"},
      // A root domain containing a search string must not be rewritten again.
      {"compose.yml", "traefik.test store.test", "sms.test", "traefik.sms.test store.sms.test"},
      {"traefik/dynamic/tls.yml", "traefik.test+3.pem traefik.test+3-key.pem _wildcard.vesk.test+1.pem "
                                  "_wildcard.vesk.test+1-key.pem mail.test",
       "pi", "traefik.pi+3.pem traefik.pi+3-key.pem _wildcard.vesk.pi+1.pem _wildcard.vesk.pi+1-key.pem mail.test"},
      {"traefik/traefik.yml", "traefik.test", "pi", "traefik.test"},
      {"./compose.yml", "traefik.test", "pi", "traefik.test"},
  };
  // With root "sms.test", replacing one name after another over the whole text would turn
  // traefik.sms.test into traefik.sms.sms.test; the expected result has each name replaced once.
  for (const auto& c : cases) {
    EXPECT_EQ(compose::renderAsset(c.rel, c.in, config::Config{c.root}), c.want) << c.rel << " " << c.root;
  }
}

TEST(Installer, HardFailuresStopWithoutSummary) {
  struct Case {
    const char* name;
    bool failsDryRunToo;  // dry runs create no directories, so only reading can fail
    // Both callbacks take the Home because its paths exist only once the case runs.
    std::function<void(Home&)> setup;
    std::function<std::string(Home&)> want;
  } cases[] = {
      {"regular file named certs", false,
       [](Home& h) {
         ASSERT_TRUE(fs::mkdir_all(h.home, 0755).ok());
         put(h.in.CertsDir, "");
       },
       [](Home& h) { return "creating directory " + h.in.CertsDir + ": mkdir " + h.in.CertsDir + ": not a directory"; }},
      {"invalid config", true,
       [](Home& h) {
         // The directory must be there before the file can be put into it. "a..b" has an empty
         // part between its dots and is refused as a root domain.
         ASSERT_TRUE(fs::mkdir_all(h.home, 0755).ok());
         put(h.in.ConfigPath, R"({"root_domain": "a..b"})");
       },
       [](Home&) { return std::string(R"(initialising config: invalid root_domain "a..b")"); }},
      {"regular file named traefik", false,
       [](Home& h) {
         ASSERT_TRUE(fs::mkdir_all(h.home, 0755).ok());
         put(h.home + "/traefik", "");
       },
       [](Home& h) {
         return "creating directory " + h.home + "/traefik: mkdir " + h.home + "/traefik: not a directory";
       }},
  };
  for (const auto& c : cases) {
    // A fresh home per case keeps one case's obstacle from affecting the next; the real run and
    // the dry run of a case share it.
    Home h;
    c.setup(h);
    for (auto dry : {DryRun::No, DryRun::Yes}) {
      if (dry == DryRun::Yes && !c.failsDryRunToo) continue;
      auto r = h.in.Install(Force::No, dry);
      EXPECT_FALSE(r.summary.has_value()) << c.name;
      ASSERT_FALSE(r.status.ok()) << c.name;
      EXPECT_EQ(r.status.error().message(), c.want(h)) << c.name;
    }
  }
}

TEST(Installer, DefaultInstallerFollowsTheHome) {
  {
    // Set only for this block, so the second half starts without the override. Only the resulting
    // path strings are compared.
    testing::ScopedEnv env({{"VESK_HOME", "/v"}});
    auto in = compose::NewDefaultInstaller();
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in->VeskDir, "/v");
    EXPECT_EQ(in->CertsDir, "/v/certs");
    EXPECT_EQ(in->DataDir, "/v/data");
    EXPECT_EQ(in->ComposeLocalPath, "/v/compose.local.yml");
    EXPECT_EQ(in->ConfigPath, "/v/config.json");
    EXPECT_EQ(in->StatePath, "/v/state.json");
    EXPECT_EQ(in->StateLockPath, "/v/state.json.lock");
  }
  auto message = testing::as_homeless_user([] {
    // With both variables unset the base directory has to come from the user's home, and this user
    // has none. Either outcome is returned as a string, so an unexpected success shows the
    // directory found.
    testing::ScopedEnv env({{"VESK_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
    auto in = compose::NewDefaultInstaller();
    return in.ok() ? "found " + in->VeskDir : in.error().message();
  });
  // No value means the switch of user was not possible. The skip comes after the first half, whose
  // checks have run by then.
  if (!message) GTEST_SKIP() << "needs root to become a user without a home";
  EXPECT_EQ(*message, "resolving vesk base dir: resolving user home directory: $HOME is not defined");
}

}  // namespace
}  // namespace vesk
