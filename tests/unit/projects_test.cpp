// Project identity, configuration layouts, migration and env files, against
// temporary checkouts and a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <functional>
#include <optional>

#include "dockercompose/service.h"
#include "harness/fixtures.h"
#include "projects/env.h"
#include "projects/identity.h"
#include "projects/migrate.h"
#include "state/state.h"
#include "support/fs.h"

namespace vesk::projects {
namespace {

using testing::read_text;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Follows links and gives 0 when the path cannot be read, so a missing file fails a comparison
// with 0600 instead of passing by accident. The mask drops the file-type bits but keeps setuid,
// setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a dangling link still counts as existing. A check that something was not created
// would otherwise miss a link left behind.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ASSERT_TRUE returns only from this helper: a failure is recorded, but the calling test carries
// on with its next line.
void mkdirs(const std::string& path) { ASSERT_TRUE(fs::mkdir_all(path, 0755).ok()) << path; }

// A temporary home (VESK_HOME) and a checkout inside the same directory.
class ProjectDirs : public ::testing::Test {
 protected:
  // The project's central directory is deliberately left out: several tests check that a refusal
  // or a dry run has not created it.
  void SetUp() override {
    mkdirs(home());
    mkdirs(checkout());
  }
  std::string home() const { return tmp / "home"; }
  std::string checkout() const { return tmp / "src/myapp"; }
  // With no leaf this is the directory itself, without a trailing slash, so it can be compared
  // directly with a recorded ConfigDir.
  std::string central(const std::string& leaf = "") const {
    return home() + "/projects/myapp" + (leaf.empty() ? "" : "/" + leaf);
  }
  std::string local(const std::string& leaf) const { return checkout() + "/" + leaf; }
  Identity identity() const { return {"myapp", checkout(), false}; }
  // Creates the central directory first, so a test that calls this can no longer check that the
  // directory is absent.
  void putCentral(const std::string& leaf, const std::string& text) {
    mkdirs(central());
    write_text(central(leaf), text);
  }
  // ASSERT macros need a void function, so a failed read is reported by EXPECT and an empty state
  // is returned for the caller to go on with.
  state::State readState() const {
    auto s = state::Manager{home() + "/state.json", ""}.readUnlocked();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : state::State{};
  }

  // Must stay declared before homeEnv: members are built in declaration order, and homeEnv's
  // initializer already uses this path.
  TempDir tmp;
  ScopedEnv homeEnv{{"VESK_HOME", tmp / "home"}};
};

// ---------------------------------------------------------------- identity

TEST_F(ProjectDirs, IdentityIsTheNearestVeskYMLAbove) {
  // The extra list and the unknown resource have no meaning to the identity; they must be
  // tolerated, and leave Postgres false.
  write_text(local("vesk.yml"), "project: myapp\nextra: [1, 2]\nresources:\n  other: x\n");
  mkdirs(local("a/b"));
  mkdirs(local("nested/inner"));
  // Valid YAML without a project key. It must end the upward search, although the checkout above
  // has a good vesk.yml.
  write_text(local("nested/vesk.yml"), "name: not-a-project\n");

  auto fromSub = resolveProjectIdentity(local("a/b"));
  ASSERT_TRUE(fromSub.ok()) << fromSub.error().message();
  EXPECT_EQ(fromSub->Name, "myapp");
  EXPECT_EQ(fromSub->Path, checkout());
  EXPECT_FALSE(fromSub->Postgres);

  // --path relative to the working directory, not cleaned away by links.
  {
    ScopedCwd cwd(local("a"));
    // From a, this normalizes to a/b, whose nearest vesk.yml is two levels up in the checkout.
    auto rel = resolveProjectIdentity("b/../b");
    ASSERT_TRUE(rel.ok()) << rel.error().message();
    EXPECT_EQ(rel->Path, checkout());
    // An empty path stands for the working directory, here a.
    auto here = resolveProjectIdentity("");
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(here->Path, checkout());
  }

  // The innermost vesk.yml decides, even one naming no project; the message
  // names where the search started.
  auto nested = resolveProjectIdentity(local("nested/inner"));
  ASSERT_FALSE(nested.ok());
  // No "or its parents" here: that wording belongs to a search that met no vesk.yml at all, as in
  // the next case.
  EXPECT_EQ(nested.error().message(),
            "no vesk.yml in " + local("nested/inner") + " \u2014 is this a vesk project?");

  // The search only goes up, so starting above the checkout does not find the file in src/myapp.
  // This relies on there being no vesk.yml in the directories above the temporary one.
  auto outside = resolveProjectIdentity(tmp.path());
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(),
            "no vesk.yml in " + tmp.path() + " or its parents \u2014 is this a vesk project?");
}

TEST_F(ProjectDirs, VeskYMLIsDecodedLenientlyButTyped) {
  struct Case {
    std::string text;
    std::optional<bool> postgres;  // nullopt: a parse error
  } cases[] = {
      {"project: myapp\n", false},
      {"project: myapp\nresources:\n  postgres: true\n  redis: true\n", true},
      {"project: myapp\nresources:\n", false},
      {"project: myapp\nresources:\n  postgres: maybe\n", std::nullopt},
      {"project: myapp\nresources: [postgres]\n", std::nullopt},
      {"project: [myapp]\n", std::nullopt},
      {"- project\n", std::nullopt},
      {"project: myapp\n  bad: indent\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(local("vesk.yml"), c.text);
    auto id = resolveProjectIdentity(checkout());
    // Tests whether the optional holds a value, not the value itself: a row with false goes on to
    // the success checks, and only nullopt expects an error.
    if (!c.postgres) {
      ASSERT_FALSE(id.ok()) << c.text;
      // Only the start is compared, so the line number and the parser's own wording after it may
      // vary.
      EXPECT_TRUE(id.error().message().starts_with("parsing vesk.yml: yaml: line ")) << id.error().message();
      continue;
    }
    ASSERT_TRUE(id.ok()) << c.text << id.error().message();
    EXPECT_EQ(id->Name, "myapp");
    EXPECT_EQ(id->Postgres, *c.postgres) << c.text;
  }
  // An empty file is not a parse error. It counts as a vesk.yml that names no project, and so gets
  // the same message as the nested case above.
  write_text(local("vesk.yml"), "");
  EXPECT_EQ(resolveProjectIdentity(checkout()).error().message(),
            "no vesk.yml in " + checkout() + " \u2014 is this a vesk project?");
}

// ------------------------------------------------------ configuration layouts

TEST(ProjectConfig, ResolvesEveryLayout) {
  // Files are named "L:<leaf>" in the checkout and "C:<leaf>" in the
  // project's central directory; {L} and {C} stand for those directories.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> wantFiles;
    // Tagged like the file names. Only rows that expect an error may leave it empty.
    std::string wantEnv;
    // One generated file taken from the checkout is enough, be it the overlay or the env file. The
    // checkout's compose.local.yml and compose.dev.yml do not count, as the first two rows show.
    bool wantLegacy = false;
    std::string wantError = "";
  } cases[] = {
      {"central only", {"C:env", "C:compose.vesk.yml", "L:compose.yml", "L:compose.local.yml"},
       {"L:compose.yml", "C:compose.vesk.yml", "L:compose.local.yml"}, "C:env"},
      {"central wins over checkout copies",
       {"C:env", "C:compose.vesk.yml", "L:compose.yml", "L:compose.vesk.yml", "L:.env.vesk", "L:compose.dev.yml"},
       {"L:compose.yml", "C:compose.vesk.yml", "L:compose.dev.yml"}, "C:env"},
      {"checkout-local",
       {"L:compose.yml", "L:compose.vesk.yml", "L:.env.vesk", "L:compose.dev.yml", "L:compose.local.yml"},
       {"L:compose.yml", "L:compose.vesk.yml", "L:compose.dev.yml", "L:compose.local.yml"}, "L:.env.vesk", true},
      {"central overlay, checkout env", {"C:compose.vesk.yml", "L:compose.yml", "L:.env.vesk"},
       {"L:compose.yml", "C:compose.vesk.yml"}, "L:.env.vesk", true},
      {"checkout overlay, central env", {"C:env", "L:compose.yml", "L:compose.vesk.yml"},
       {"L:compose.yml", "L:compose.vesk.yml"}, "C:env", true},
      {"no overlay at all", {"C:env", "L:compose.yml"}, {"L:compose.yml"}, "C:env"},
      // The checkout's own file as Compose finds it, compose.yml first, and
      // its override right after it.
      {"compose.yaml with its override",
       {"C:env", "L:compose.yaml", "L:compose.override.yaml", "L:docker-compose.yml", "L:compose.local.yml"},
       {"L:compose.yaml", "L:compose.override.yaml", "L:compose.local.yml"}, "C:env"},
      {"compose.yml before the others", {"C:env", "L:compose.yml", "L:compose.yaml", "L:compose.override.yml"},
       {"L:compose.yml", "L:compose.override.yml"}, "C:env"},
      {"docker-compose.yaml, any override", {"C:env", "L:docker-compose.yaml", "L:compose.override.yml", "L:.env"},
       {"L:docker-compose.yaml", "L:compose.override.yml"}, "C:env"},
      {"no compose.yml", {"C:env", "L:compose.vesk.yml"}, {}, "", false, "no compose.yml in {L}"},
      {"no env file", {"C:compose.vesk.yml", "L:compose.yml"}, {}, "", false,
       "no vesk env file for project \"myapp\" \u2014 expected {C}/env or {L}/.env.vesk. Run 'vesk project "
       "migrate' to move checkout-local config into ~/.config/vesk"},
  };
  for (const auto& c : cases) {
    // A fresh directory and home for each row, so files of one layout cannot turn up in the next.
    TempDir box;
    ScopedEnv home({{"VESK_HOME", box / "home"}});
    std::string L = box / "src", C = box / "home/projects/myapp";
    mkdirs(L);
    mkdirs(C);
    // Drops the two-character tag: "C:env" becomes the central directory plus "/env". An empty
    // string would make substr throw, so it needs a tagged name.
    auto path = [&](const std::string& tagged) { return (tagged[0] == 'L' ? L : C) + "/" + tagged.substr(2); };
    // The content is not a valid Compose file. The rows pass because the layout is chosen by which
    // files exist, not by what they hold.
    for (const auto& f : c.files) write_text(path(f), "x");
    auto cfg = resolveProjectConfigForIdentity({"myapp", L, false});
    if (!c.wantError.empty()) {
      std::string want = c.wantError;
      for (auto [tag, dir] : {std::pair{"{L}", L}, std::pair{"{C}", C}}) {
        // The 3 is the length of a tag such as "{L}". The loop repeats because a message may name
        // a directory more than once, and it ends because the inserted path contains no tag.
        for (size_t at; (at = want.find(tag)) != std::string::npos;) want.replace(at, 3, dir);
      }
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.error().message(), want) << c.name;
      // Leaves before path(c.wantEnv) below, which would throw on the empty wantEnv of these rows.
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
    std::vector<std::string> want;
    for (const auto& f : c.wantFiles) want.push_back(path(f));
    EXPECT_EQ(cfg->ComposeFiles, want) << c.name;
    EXPECT_EQ(cfg->EnvFile, path(c.wantEnv)) << c.name;
    // The checkout's .env feeds interpolation first; vesk's file wins.
    std::vector<std::string> envFiles{path(c.wantEnv)};
    // Only the docker-compose.yaml row lists a .env. There the expected order is the checkout's
    // .env, then the central env, since a later file overrides an earlier one.
    if (std::find(c.files.begin(), c.files.end(), "L:.env") != c.files.end()) envFiles.insert(envFiles.begin(), L + "/.env");
    EXPECT_EQ(cfg->EnvFiles, envFiles) << c.name;
    EXPECT_EQ(cfg->LegacyConfig, c.wantLegacy) << c.name;
    EXPECT_EQ(cfg->Path, L);
    // The notice is an empty string for a layout that is not legacy, so emptiness must be the
    // exact opposite of wantLegacy.
    EXPECT_EQ(warnLegacyProjectConfig(*cfg).empty(), !c.wantLegacy) << c.name;
  }
}

TEST(LegacyNotice, NamesTheCheckoutAndTheCentralDirectory) {
  // None of these paths has to exist: the notice is put together from the name and path in the
  // struct.
  Config cfg{"myapp", "/src/myapp", {}, "/src/myapp/.env.vesk", {}, true};
  EXPECT_EQ(warnLegacyProjectConfig(cfg),
            "This project uses the old checkout-local Vesk layout. Run 'vesk project migrate --path /src/myapp' to "
            "move generated config into ~/.config/vesk/projects/myapp/.\n");
}

// ---------------------------------------------------------------- migration

TEST_F(ProjectDirs, MigrateGeneratedFileFollowsItsTable) {
  struct Case {
    const char* name;
    // Content of the two files before the call. An empty string would mean an empty file, which is
    // not the same as nullopt.
    std::optional<std::string> local, central;  // nullopt: missing
    bool force = false, dryRun = false;
    // Differs from the 0600 passed to the call, so that a restored mode can be told from one left
    // alone.
    mode_t centralMode = 0644;
    // When both are empty the call must succeed and report no operation at all, as in the
    // "neither" row.
    std::string wantOp, wantError;
    std::optional<std::string> wantCentral;  // content afterwards
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, false, false, 0644, "", "", std::nullopt},
      {"only central", std::nullopt, "C", false, false, 0644, "kept existing env at {C}", "", "C"},
      {"copy, dry run", "L", std::nullopt, false, true, 0644, "would copy {L} to {C}", "", std::nullopt},
      {"copy", "L", std::nullopt, false, false, 0644, "copied {L} to {C}", "", "L"},
      {"equal, dry run keeps the mode", "same", "same", false, true, 0644, "env already up to date at {C}", "",
       "same"},
      {"equal restores the mode", "same", "same", false, false, 0644, "env already up to date at {C}", "", "same"},
      {"equal with force only restores the mode", "same", "same", true, false, 0640,
       "env already up to date at {C}", "", "same"},
      {"differ, force, dry run", "L\n", "L", true, true, 0644, "would replace {C} from {L}", "", "L"},
      {"differ, force", "L\n", "L", true, false, 0644, "replaced {C} from {L}", "", "L\n"},
      {"differ by a trailing newline", "L\n", "L", false, false, 0644, "",
       "{C} already exists and differs from {L} \u2014 use --force to replace it", "L"},
      {"differ, dry run refuses too", "L\n", "L", false, true, 0644, "",
       "{C} already exists and differs from {L} \u2014 use --force to replace it", "L"},
  };
  for (const auto& c : cases) {
    TempDir box;
    std::string l = box / "src/.env.vesk", ce = box / "home/projects/myapp/env";
    mkdirs(box / "src");
    if (c.local) write_text(l, *c.local);
    if (c.central) {
      mkdirs(fs::dir_name(ce));
      // The mode is set explicitly after the write, so the starting point does not depend on the
      // umask the tests run under.
      write_text(ce, *c.central);
      ::chmod(ce.c_str(), c.centralMode);
    }
    auto fill = [&](std::string s) {
      for (auto [tag, path] : {std::pair{"{L}", l}, std::pair{"{C}", ce}}) {
        for (size_t at; (at = s.find(tag)) != std::string::npos;) s.replace(at, 3, path);
      }
      return s;
    };
    MigrateOptions opt{.DryRun = c.dryRun, .Force = c.force};
    // The 0600 is the mode the central file must end up with, whether it is copied, replaced or
    // merely found equal.
    auto ops = migrateGeneratedFile("env", l, ce, 0600, opt);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(ops.ok()) << c.name;
      EXPECT_EQ(ops.error().message(), fill(c.wantError)) << c.name;
    } else {
      ASSERT_TRUE(ops.ok()) << c.name << ": " << ops.error().message();
      // At most one operation per file, so the expected list has either no entry or exactly one.
      EXPECT_EQ(*ops, c.wantOp.empty() ? std::vector<std::string>{} : std::vector<std::string>{fill(c.wantOp)})
          << c.name;
    }
    if (c.wantCentral) {
      EXPECT_EQ(read_text(ce), *c.wantCentral) << c.name;
      // True when the call may touch the central file, even if only its mode. "equal with force"
      // starts at 0640 and ends at 0600 with its content unchanged, while "only central" has no
      // local file and so keeps 0644.
      bool written = !c.dryRun && c.wantError.empty() && c.local;
      EXPECT_EQ(modeOf(ce), written ? 0600 : c.centralMode) << c.name;
    } else {
      EXPECT_FALSE(exists(ce)) << c.name;
      // The loop creates this directory only for rows with a central file, so if it exists here
      // the call made it.
      EXPECT_FALSE(exists(fs::dir_name(ce))) << c.name << ": a dry run creates no directory";
    }
    // Holds for successful, refused and dry runs alike: removing the local file is a separate
    // step, not part of this call.
    if (c.local) {
      EXPECT_EQ(read_text(l), *c.local) << c.name << ": the checkout's file is never changed";
    }
  }
}

TEST_F(ProjectDirs, CopiedFilesGetTheirModeWhateverTheUmask) {
  write_text(local(".env.vesk"), "SECRET=1\n");
  write_text(local("compose.vesk.yml"), "services: {}\n");
  // Under this umask a file created with 0644 would come out as 0600, so the overlay check below
  // passes only if the mode is set explicitly after creation.
  mode_t old = ::umask(0077);
  auto r = migrateProject(identity(), {});
  ::umask(old);
  // The umask belongs to the whole process and has to be restored before this line: a failing
  // ASSERT returns at once and would leave 0077 in force for later tests.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(modeOf(central("env")), 0600);
  EXPECT_EQ(modeOf(central("compose.vesk.yml")), 0644);
}

TEST_F(ProjectDirs, MigrateAnAlreadyMigratedCheckout) {
  // The checkout has neither .env.vesk nor an overlay of its own. The central copies are enough
  // for the run to succeed and record the path.
  putCentral("env", "E");
  putCentral("compose.vesk.yml", "C");
  auto r = migrateProject(identity(), {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The order is part of the check: env file, overlay, then the state record, which comes last so
  // that a refused file leaves nothing recorded.
  EXPECT_EQ(r->Operations, (std::vector<std::string>{
                               "kept existing env at " + central("env"),
                               "kept existing compose.vesk.yml at " + central("compose.vesk.yml"),
                               "recorded project \"myapp\" active path as " + checkout(),
                           }));
  EXPECT_EQ(r->Central.ConfigDir, central());
  EXPECT_FALSE(r->DryRun);
  EXPECT_FALSE(r->RemovedLocal);
  auto st = readState();
  ASSERT_EQ(st.Projects.count("myapp"), 1u);
  EXPECT_EQ(st.Projects["myapp"].ActivePath, checkout());
  EXPECT_EQ(st.Projects["myapp"].ConfigDir, central());
  // A default Time would mean that the entry was stored without a timestamp.
  EXPECT_NE(st.Projects["myapp"].UpdatedAt, Time{});

  // Needed only from here on: migrateProject managed without it, but syncProject resolves the
  // configuration, which fails when the checkout has no Compose file.
  write_text(local("compose.yml"), "services: {}\n");
  auto sync = syncProject(identity());
  ASSERT_TRUE(sync.ok()) << sync.error().message();
  EXPECT_FALSE(sync->Migrated);
  EXPECT_EQ(sync->Operations, std::vector<std::string>{"project \"myapp\" is synced"});
}

TEST_F(ProjectDirs, MigrateWithNothingToMigrate) {
  // An overlay alone does not count as something to migrate; an env file on one side or the other
  // is required.
  write_text(local("compose.vesk.yml"), "C");
  auto r = migrateProject(identity(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no .env.vesk in " + checkout() + " and no central env file at " + central("env") +
                                     " \u2014 nothing to migrate");
  // The missing env file is noticed before anything is written, so the overlay has not been copied
  // and its directory has not been made.
  EXPECT_FALSE(exists(central()));
}

TEST_F(ProjectDirs, DryRunTouchesNothingAndListsRemovals) {
  write_text(local(".env.vesk"), "E");
  write_text(local("compose.vesk.yml"), "C");
  auto r = migrateProject(identity(), {.DryRun = true, .RemoveLocal = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Removals come after the record, so in a real run the local files go only once the copies and
  // the state entry are in place.
  EXPECT_EQ(r->Operations, (std::vector<std::string>{
                               "would copy " + local(".env.vesk") + " to " + central("env"),
                               "would copy " + local("compose.vesk.yml") + " to " + central("compose.vesk.yml"),
                               "would record project \"myapp\" active path as " + checkout(),
                               "would remove " + local(".env.vesk"),
                               "would remove " + local("compose.vesk.yml"),
                           }));
  EXPECT_TRUE(r->DryRun);
  // Reports that removal was asked for, not that it happened: the last check of this test finds
  // .env.vesk still there.
  EXPECT_TRUE(r->RemovedLocal);
  EXPECT_FALSE(exists(central()));
  EXPECT_FALSE(exists(home() + "/state.json"));
  // Not even the lock file may appear, so a dry run has to avoid the state file's locking as well
  // as its writing.
  EXPECT_FALSE(exists(home() + "/state.json.lock"));
  EXPECT_TRUE(exists(local(".env.vesk")));
}

TEST_F(ProjectDirs, RemoveLocalOnlyWhatTheCentralCopyHolds) {
  // Force makes the central copies equal, so both local files go.
  write_text(local(".env.vesk"), "E\n");
  write_text(local("compose.vesk.yml"), "C\n");
  // Lacks the newline of the local file, so Force is needed for the env file. The overlay has no
  // central copy yet and is simply copied.
  putCentral("env", "E");
  auto r = migrateProject(identity(), {.Force = true, .RemoveLocal = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->RemovedLocal);
  EXPECT_EQ(r->Operations.back(), "removed " + local("compose.vesk.yml"));
  EXPECT_FALSE(exists(local(".env.vesk")));
  EXPECT_EQ(read_text(central("env")), "E\n");

  // Without force a differing file stops the run before any removal.
  write_text(local(".env.vesk"), "E2\n");
  auto refused = migrateProject(identity(), {.RemoveLocal = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(exists(local(".env.vesk")));

  // A removal that finds the files differ (changed in between) refuses.
  auto changed = removeMigratedLocalFile(local(".env.vesk"), central("env"), DryRun::No);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(),
            "refusing to remove " + local(".env.vesk") + " because it differs from " + central("env"));
  EXPECT_TRUE(exists(local(".env.vesk")));
}

TEST_F(ProjectDirs, NeverRemovesTheFileACentralLinkPointsTo) {
  write_text(local(".env.vesk"), "E\n");
  mkdirs(central());
  // Read through the link, both names give the same content, so a comparison of contents alone
  // would allow the removal and leave the link dangling.
  ASSERT_EQ(::symlink(local(".env.vesk").c_str(), central("env").c_str()), 0);
  auto r = migrateProject(identity(), {.RemoveLocal = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "refusing to remove " + local(".env.vesk") + " because " + central("env") + " is the same file");
  // Reads through the link, which works only while the checkout's file still exists.
  EXPECT_EQ(read_text(central("env")), "E\n");
}

// The central overlay reached through a linked central directory, or a
// checkout that is itself the central directory: one file under two names,
// which --remove-local must never delete.
TEST_F(ProjectDirs, NeverRemovesTheOnlyCopyUnderAnotherName) {
  struct Case {
    const char* what;
    // These functions return a value, so they check with EXPECT: an ASSERT would not compile in
    // them.
    std::function<std::string(const std::string& base)> setup;  // makes the layout, gives the checkout
  } cases[] = {
      {"a linked central directory",
       [](const std::string& base) {
         std::string dir = base + "/src/app";
         EXPECT_TRUE(fs::mkdir_all(dir, 0755).ok());
         // Stops at the parent, since symlink fails if projects/myapp already exists.
         EXPECT_TRUE(fs::mkdir_all(base + "/home/projects", 0755).ok());
         EXPECT_EQ(::symlink(dir.c_str(), (base + "/home/projects/myapp").c_str()), 0);
         return dir;
       }},
      {"a checkout inside the central directory",
       [](const std::string& base) {
         std::string dir = base + "/home/projects/myapp";
         EXPECT_TRUE(fs::mkdir_all(dir, 0755).ok());
         return dir;
       }},
  };
  for (const auto& c : cases) {
    TempDir base;
    // Overrides the fixture's VESK_HOME, so each row has a central directory of its own with the
    // shape its setup gave it.
    ScopedEnv env({{"VESK_HOME", base / "home"}});
    const std::string work = c.setup(base.path());
    write_text(work + "/vesk.yml", "project: myapp\n");
    write_text(work + "/compose.vesk.yml", "services: {}\n");
    write_text(work + "/.env.vesk", "E=1\n");
    // Both layouts make the checkout and the central directory one place. The overlay has the same
    // name on both sides and is therefore one file, while .env.vesk and env have different names
    // and become two real files.
    auto r = migrateProject({"myapp", work, false}, {.RemoveLocal = true});
    ASSERT_FALSE(r.ok()) << c.what;
    // Searches for part of the message, because the path in front of it depends on the row. The
    // refusal has to concern the overlay, not the env file.
    EXPECT_NE(r.error().message().find("compose.vesk.yml is the same file"), std::string::npos)
        << c.what << ": " << r.error().message();
    EXPECT_EQ(read_text(work + "/compose.vesk.yml"), "services: {}\n") << c.what;
  }
}

TEST_F(ProjectDirs, ARefusedComposeFileKeepsTheEnvCopyAndRecordsNothing) {
  write_text(local("compose.yml"), "services: {}\n");
  write_text(local(".env.vesk"), "E");
  write_text(local("compose.vesk.yml"), "mine");
  // The overlays differ while there is no central env yet, so the run gets through its first file
  // and is refused at the second.
  putCentral("compose.vesk.yml", "theirs");
  auto sync = syncProject(identity());
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().message(), central("compose.vesk.yml") + " already exists and differs from " +
                                        local("compose.vesk.yml") + " \u2014 use --force to replace it");
  // The env copy made before the refusal stays; there is no rollback. The checkout's file is still
  // in place, so a later run finds the two equal.
  EXPECT_EQ(read_text(central("env")), "E");
  EXPECT_EQ(read_text(central("compose.vesk.yml")), "theirs");
  EXPECT_FALSE(exists(home() + "/state.json"));
}

TEST_F(ProjectDirs, SyncMigratesACheckoutLocalLayoutWithoutRecording) {
  write_text(local("compose.yml"), "services: {}\n");
  // With no env file on either side, resolving the configuration fails before any migration
  // starts, hence the same message as in the layout table.
  auto none = syncProject(identity());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message().starts_with("no vesk env file for project \"myapp\"")) << none.error().message();

  write_text(local(".env.vesk"), "E");
  auto r = syncProject(identity());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Migrated);
  // One entry only: there is no overlay to copy, and unlike migrateProject a sync adds no
  // "recorded" line.
  EXPECT_EQ(r->Operations, std::vector<std::string>{"copied " + local(".env.vesk") + " to " + central("env")});
  EXPECT_EQ(modeOf(central("env")), 0600);
  EXPECT_TRUE(exists(local(".env.vesk")));
  EXPECT_FALSE(exists(home() + "/state.json"));

  // The checkout's .env.vesk is still there, but the central env now wins, so the layout is no
  // longer legacy and nothing is left to migrate.
  auto again = syncProject(identity());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->Migrated);
}

TEST_F(ProjectDirs, RecordReplacesTheProjectsEntryWhole) {
  // The old path does not exist on disk; recording does not require it to.
  auto first = recordProjectActivePath({"myapp", "/old", false}, central(), DryRun::No);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = recordProjectActivePath(identity(), central(), DryRun::No);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "recorded project \"myapp\" active path as " + checkout());
  auto rec = readProjectRecord("myapp");
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->Found);
  EXPECT_EQ(rec->Record.ActivePath, checkout());
  // An unknown project is a successful read with Found false, not an error.
  auto missing = readProjectRecord("other");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(modeOf(home() + "/state.json"), 0600);
}

// ---------------------------------------------------------------- env files

TEST(EnvFile, ReadsLinesAsTheyAre) {
  TempDir tmp;
  std::string path = tmp / "env";
  // Each line shows one rule: a carriage return at the line's end is dropped, quotes and spaces
  // are kept, the first equals sign splits, a line without one is skipped, and the later duplicate
  // wins. A hash is not special, so "#OLD" becomes an ordinary key.
  write_text(path,
             "APP_URL=\"https://myapp.vesk.test\"\r\n"
             "DATABASE_URL=postgres://u:p@db:5432/myapp?sslmode=disable&x=1\n"
             "\n"
             "# a comment without an equals sign\n"
             "#OLD=1\n"
             " SPACED = yes \n"
             "DUP=first\n"
             "DUP=second\n"
             "EMPTY=\n"
             "LAST=no newline");
  auto env = readEnvFile(path);
  ASSERT_TRUE(env.ok()) << env.error().message();
  std::map<std::string, std::string> want = {
      {"APP_URL", "\"https://myapp.vesk.test\""},
      {"DATABASE_URL", "postgres://u:p@db:5432/myapp?sslmode=disable&x=1"},
      {"#OLD", "1"},
      {" SPACED ", " yes "},
      {"DUP", "second"},
      {"EMPTY", ""},
      {"LAST", "no newline"},
  };
  EXPECT_EQ(*env, want);

  // The two characters of "A=" and 65533 more make exactly 65535; the newline is not counted.
  write_text(path, "A=" + std::string(65533, 'x') + "\nB=1\n");
  EXPECT_TRUE(readEnvFile(path).ok()) << "65535 bytes is the longest line";
  // One byte more, 2 + 65534 = 65536, and on the second line, so that the number in the message is
  // checked too.
  write_text(path, "A=1\nB=" + std::string(65534, 'x') + "\n");
  auto tooLong = readEnvFile(path);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().message(), path + ": line 2 is longer than 65535 bytes");

  auto missing = readEnvFile(tmp / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("reading Vesk env file: ")) << missing.error().message();
}

TEST(EnvFile, DatabaseURLInsideTheDBContainer) {
  // Only the host is rewritten. The same text in the query string must stay as it is, so replacing
  // every occurrence would be wrong.
  EXPECT_EQ(databaseURLInsideDB("postgres://u:p@db:5432/app?x=@db:5432/"),
            "postgres://u:p@localhost:5432/app?x=@db:5432/");
  // These have another port, a host that merely begins with db, and no port at all; a looser match
  // would change them.
  for (const char* unchanged : {"postgres://u:p@db:6543/app", "postgres://u:p@dbx:5432/app", "postgres://u:p@db/app"})
    EXPECT_EQ(databaseURLInsideDB(unchanged), unchanged);

  CurrentEnv env{{{"APP_URL", ""}, {"DATABASE_URL", "postgres://x"}}, ""};
  EXPECT_EQ(configuredValue(env, "DATABASE_URL").value(), "postgres://x");
  // A key that is present but empty gives the same error as a key that is absent.
  EXPECT_EQ(configuredValue(env, "APP_URL").error().message(), "APP_URL is not configured for this project");
  EXPECT_EQ(configuredValue(env, "OTHER").error().message(), "OTHER is not configured for this project");
}

TEST(PathContains, ComparesWholeComponents) {
  // "/a/bc" begins with the text "/a/b" but is a sibling, and "..x" is an ordinary name, not a
  // step up. A relative path never matches an absolute one in these rows.
  struct Case {
    const char* base;
    const char* target;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b", "/a/b/c/d", true},  {"/a/b/", "/a/b/./c", true},
      {"/a/b", "/a/bc", false},     {"/a/b", "/a", false},       {"/a/b", "/a/b/..x", true},
      {"/a/b", "/a/b/../c", false}, {"/", "/anything", true},    {"/a/b", "a/b", false},
      {"a", "a/b", true},           {".", "../x", false},        {"", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathContains(c.base, c.target), c.want) << c.base << " " << c.target;
}

// A worktree has several spellings (a link to it or above it, a case
// variant where the file system folds case); recorded and queried paths
// match by the directory itself, and never across siblings.
TEST(PathContains, MatchesTheDirectoryWhateverItsSpelling) {
  TempDir tmp;
  const std::string real = tmp / "real", link = tmp / "link";
  ASSERT_TRUE(fs::mkdir_all(real + "/wt/sub", 0755).ok());
  ASSERT_TRUE(fs::mkdir_all(real + "/wt2", 0755).ok());
  ASSERT_TRUE(fs::mkdir_all(real + "/other", 0755).ok());
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((real + "/wt").c_str(), (tmp / "wtlink").c_str()), 0);
  struct stat folded {};
  // Finds out whether this file system ignores case: only "real" was created, so "REAL/wt" can be
  // read only where case is folded.
  const bool foldsCase = ::stat((tmp / "REAL/wt").c_str(), &folded) == 0;

  struct Case {
    std::string recorded, queried;
    bool want;
    bool needsCaseFolding = false;
  } cases[] = {
      {link + "/wt", real + "/wt/sub", true},
      {real + "/wt", link + "/wt/sub", true},
      {tmp / "wtlink", real + "/wt", true},
      {real + "/wt", tmp / "wtlink/sub", true},
      {real + "/wt", real + "/wt2", false},
      {link + "/wt", real + "/wt2", false},
      {real + "/wt", real + "/wt/../other", false},
      {link + "/wt", link + "/wt/../other", false},
      {real + "/wt", tmp / "REAL/WT/sub", true, true},
      {real + "/gone", real + "/gone/sub", true},  // a deleted worktree still matches its spelling
      {real + "/gone", real + "/wt", false},
  };
  for (const auto& c : cases) {
    // Where case matters, REAL names a directory that does not exist, and the row's expectation
    // would not hold.
    if (c.needsCaseFolding && !foldsCase) continue;
    EXPECT_EQ(pathContains(c.recorded, c.queried), c.want) << c.recorded << " " << c.queried;
  }
  EXPECT_TRUE(fs::same_path(link + "/wt", real + "/wt"));
  EXPECT_TRUE(fs::same_path(real + "/wt/", real + "/wt/sub/.."));
  EXPECT_FALSE(fs::same_path(real + "/wt", real + "/wt2"));
  // Neither path exists, so there is no directory to identify them by. Their spellings differ, and
  // they count as different even though link leads to real.
  EXPECT_FALSE(fs::same_path(real + "/gone", link + "/gone"));
}

// The start path keeps the spelling the user cd'ed through ($PWD), unless
// $PWD names another directory or is relative.
TEST(PathContains, WorkingDirectoryKeepsTheUsersSpelling) {
  TempDir tmp;
  const std::string real = tmp / "real", link = tmp / "link";
  ASSERT_TRUE(fs::mkdir_all(real + "/wt", 0755).ok());
  ASSERT_TRUE(fs::mkdir_all(tmp / "elsewhere", 0755).ok());
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ScopedCwd cwd(real + "/wt");
  char buf[PATH_MAX];
  // Asks the system for the physical path instead of using real + "/wt", since the temporary
  // directory may itself lie behind a link.
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string physical = buf;
  struct Case {
    std::string pwd;
    std::string want;
  } cases[] = {
      {link + "/wt", link + "/wt"},
      {link + "/./wt/", link + "/wt"},
      {tmp / "elsewhere", physical},
      {"link/wt", physical},
      {"", physical},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"PWD", c.pwd}});
    // $PWD is honoured only if it is absolute and names the current directory, and then it is
    // cleaned: "/./wt/" becomes "/wt". In the other rows the physical path is used.
    EXPECT_EQ(fs::working_dir().value(), c.want) << c.pwd;
    EXPECT_EQ(fs::absolute("sub").value(), c.want + "/sub") << c.pwd;
  }
}

TEST_F(ProjectDirs, CurrentProjectEnvPrefersAContainingFork) {
  state::State st = state::DefaultState();
  // Both forks belong to myapp, so the project name alone cannot decide between them; only their
  // paths can.
  st.Forks["feature"] = {"feature", "myapp", tmp / "src/myapp-feature", "myapp_feature", tmp / "home/projects/feature",
                         "", {}, {}};
  st.Forks["other"] = {"other", "myapp", tmp / "src/elsewhere", "myapp_other", tmp / "home/projects/other", "", {},
                       {}};
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's argument at the comma.
  ASSERT_TRUE((state::Manager{home() + "/state.json", ""}.Write(st).ok()));
  mkdirs(tmp / "src/myapp-feature/sub");
  // Shares its first characters with the fork's directory but lies beside it, and must get the
  // project's own env.
  mkdirs(tmp / "src/myapp-feature2");

  struct Case {
    std::string identityPath, pathFlag;
    std::string wantEnv, wantFork;
  } cases[] = {
      {checkout(), "", central("env"), ""},
      {tmp / "src/myapp-feature", "", tmp / "home/projects/feature/env", "feature"},
      // The checkout lies elsewhere, but the directory asked about is in the fork.
      {checkout(), tmp / "src/myapp-feature/sub", tmp / "home/projects/feature/env", "feature"},
      {checkout(), tmp / "src/myapp-feature2", central("env"), ""},
  };
  for (const auto& c : cases) {
    // None of the env files exists, so the call succeeds by working out the path and does not need
    // to read the file.
    auto env = currentProjectEnv({"myapp", c.identityPath, false}, c.pathFlag);
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_EQ(env->EnvFile, c.wantEnv) << c.identityPath << " " << c.pathFlag;
    EXPECT_EQ(env->ForkID, c.wantFork) << c.identityPath << " " << c.pathFlag;
  }
  {
    // With an empty path flag the working directory is what counts, so the fork is found although
    // the identity points to the main checkout. The first row of the table thus relies on the
    // tests running outside the fork.
    ScopedCwd cwd(tmp / "src/myapp-feature/sub");
    auto env = currentProjectEnv(identity(), "");
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(env->ForkID, "feature");
    EXPECT_EQ(projectPathOrWorkingDir("../sub/."), tmp / "src/myapp-feature/sub");
  }
}

// ------------------------------------------------------------- stack gate

class FakeTransport : public docker::Transport {
 public:
  explicit FakeTransport(std::string containers) : containers_(std::move(containers)) {}
  Result<docker::HTTPResponse> request(const std::string&, const std::string& path, const std::string&) override {
    // The ping reply carries the api-version header from which a Docker client learns the version
    // to use.
    if (path == "/_ping") return docker::HTTPResponse{200, {{"api-version", "1.41"}}, "OK"};
    return docker::HTTPResponse{200, {}, containers_};
  }

 private:
  std::string containers_;
};

class NoRunner : public dockercompose::Runner {
 public:
  // Always fails, so the running check can succeed only from what the Docker API reports, without
  // starting Compose.
  Status run(const dockercompose::Invocation&) override { return Error("no Compose here"); }
};

// One entry of Docker's container list, with the labels by which Compose marks its containers. The
// arguments are inserted without escaping, so they must not contain quotes or backslashes.
std::string container(const std::string& service, const std::string& state, const std::string& status) {
  return R"({"Id":"x","Names":["/vesk-)" + service + R"(-1"],"State":")" + state + R"(","Status":")" + status +
         R"(","Labels":{"com.docker.compose.project":"vesk","com.docker.compose.service":")" + service + R"("}})";
}

TEST_F(ProjectDirs, OnlyTheLoadBalancerDecidesWhetherTheStackRuns) {
  // The check needs this file; the end of the test removes it and gets a different error.
  write_text(home() + "/compose.yml", "services:\n  lb: {image: t}\n  db: {image: p}\n");
  struct Case {
    const char* name;
    std::string containers;
    bool running;
  } cases[] = {
      {"lb starting", "[" + container("lb", "running", "Up 1 second (health: starting)") + "]", true},
      {"lb unhealthy, db gone", "[" + container("lb", "running", "Up 1 minute (unhealthy)") + "]", true},
      {"lb exited, db healthy",
       "[" + container("lb", "exited", "Exited (0)") + "," + container("db", "running", "Up (healthy)") + "]", false},
      {"no containers", "[]", false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, since the fake transport receives its container list on
    // construction.
    dockercompose::Service stack(std::make_unique<NoRunner>(),
                                 std::make_unique<docker::Client>(std::make_unique<FakeTransport>(c.containers)),
                                 dockercompose::AssumeYes::Yes);
    Status st = checkVeskStackRunning(stack);
    // The container's state decides, not its health: a running lb counts even when starting or
    // unhealthy, and an exited one does not, however healthy db is.
    EXPECT_EQ(st.ok(), c.running) << c.name;
    if (!c.running) {
      EXPECT_EQ(st.error().message(), "the vesk stack is not running \u2014 run 'vesk up' first") << c.name;
    }
  }
  ::unlink((home() + "/compose.yml").c_str());
  // The empty list alone would give the "not running" message, so the prefix expected below shows
  // that the missing file is reported as a failed check instead.
  dockercompose::Service stack(std::make_unique<NoRunner>(),
                               std::make_unique<docker::Client>(std::make_unique<FakeTransport>("[]")),
                               dockercompose::AssumeYes::Yes);
  Status st = checkVeskStackRunning(stack);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("checking vesk stack: ")) << st.error().message();
}

// ------------------------------------------------------------------- logs

class RecordingRunner : public dockercompose::Runner {
 public:
  // The vector is borrowed, not owned, and must outlive the service that holds this runner; the
  // test therefore declares it first.
  explicit RecordingRunner(std::vector<std::string>* command) : command_(command) {}
  // Keeps only the latest command and reports success, so Logs goes through without starting
  // Compose.
  Status run(const dockercompose::Invocation& inv) override {
    *command_ = inv.command;
    return {};
  }

 private:
  std::vector<std::string>* command_;
};

TEST(ProjectLogs, PrefixOnlyForAllServicesColourOnlyWhenAsked) {
  std::vector<std::string> command;
  dockercompose::Service svc(std::make_unique<RecordingRunner>(&command),
                             std::make_unique<docker::Client>(std::make_unique<FakeTransport>("[]")),
                             dockercompose::AssumeYes::No);
  dockercompose::Project project;
  project.name = "myapp";
  dockercompose::LogOptions all;
  all.tail = "100";
  ASSERT_TRUE(svc.Logs(project, all).ok());
  // Apart from the tail the options are at their defaults: colour is switched off explicitly, and
  // with no service named the prefix stays, to tell the services apart.
  EXPECT_EQ(command, (std::vector<std::string>{"logs", "--tail", "100", "--no-color"}));

  dockercompose::LogOptions one;
  one.services = {"api"};
  one.tail = "20";
  one.follow = dockercompose::Follow::Yes;
  one.prefix = dockercompose::LogPrefix::None;
  one.colour = dockercompose::LogColour::On;
  ASSERT_TRUE(svc.Logs(project, one).ok());
  // Colour has no flag of its own; asking for it just leaves out --no-color. The service name
  // comes after all the flags.
  EXPECT_EQ(command, (std::vector<std::string>{"logs", "--tail", "20", "--follow", "--no-log-prefix", "api"}));
}

}  // namespace
}  // namespace vesk::projects
