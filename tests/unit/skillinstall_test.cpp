/*
 * Checks the skill installer, first as pure functions that stamp a version into a document and
 * pick a directory per provider, then as whole installs into a temporary directory. The install
 * tests compare the returned Summary with what is really on disk, including after failures and dry
 * runs. Several of them install more than once into the same Fixture, so a later step depends on
 * the files an earlier one left behind.
 */
#include "skillinstall/skillinstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/fixtures.h"

namespace vesk::skillinstall {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The stamp expected for version 1.2.0, which is also the default version of Fixture::install. The
// blank line after it is part of the stamp.
constexpr const char* kStamp = "<!-- Installed by vesk 1.2.0. -->\n\n";

// Front matter has to open the file, so the stamp goes below its closing line. It goes to the very
// front only where no such block is recognised.
TEST(StampSkillVersion, LandsAsFirstLineOfTheBody) {
  struct Case {
    const char* content;
    std::string want;
  } cases[] = {
      {"---\nname: vesk\n---\n# Body\n", std::string("---\nname: vesk\n---\n") + kStamp + "# Body\n"},
      // Only the first closing line ends the front matter.
      {"---\na: 1\n---\nx\n---\ny\n", std::string("---\na: 1\n---\n") + kStamp + "x\n---\ny\n"},
      // Closed right at the end of the file.
      {"---\na: 1\n---\n", std::string("---\na: 1\n---\n") + kStamp},
      // No front matter, an unclosed one, or one with CRLF line ends: in front.
      {"# Body\n", std::string(kStamp) + "# Body\n"},
      {"---\nname: vesk\nbody\n", std::string(kStamp) + "---\nname: vesk\nbody\n"},
      {"---\r\nname: vesk\r\n---\r\n", std::string(kStamp) + "---\r\nname: vesk\r\n---\r\n"},
      // The opening line's own newline cannot close it.
      {"---\n---\nbody", std::string(kStamp) + "---\n---\nbody"},
      {"", kStamp},
  };
  for (const auto& c : cases) EXPECT_EQ(stampSkillVersion(c.content, "1.2.0"), c.want) << c.content;
}

TEST(TargetDir, PerProviderBelowTheUsersHome) {
  // VESK_HOME points elsewhere to show that it has no say here: the expected paths all follow
  // HOME.
  testing::ScopedEnv env({{"HOME", "/home/ada"}, {"VESK_HOME", "/elsewhere"}});
  EXPECT_EQ(*TargetDir("pi"), "/home/ada/.pi/agent/skills");
  EXPECT_EQ(*TargetDir("opencode"), "/home/ada/.config/opencode/skills");
  EXPECT_EQ(*TargetDir("claude"), "/home/ada/.claude/skills");
  EXPECT_EQ(*TargetDir("codex"), "/home/ada/.codex/skills");
  auto bad = TargetDir("cursor");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported skill target \"cursor\" (expected pi, opencode, claude, or codex)");
}

// Two skills, one with a file beside its SKILL.md that must not be stamped.
const std::vector<embed::File> kTree = {
    {"b-skill/SKILL.md", "---\nname: b\n---\nB body\n"},
    {"a-skill/SKILL.md", "---\nname: a\n---\nA body\n"},
    {"a-skill/notes.md", "plain\n"},
};

struct Fixture {
  // Must stay the first member. Members are initialised in declaration order, and the paths below
  // are built from this one.
  TempDir tmp;
  // Neither agent nor skills exists at first, so an install has to make both levels.
  std::string target = tmp / "agent/skills";
  std::string a = target + "/a-skill/SKILL.md";
  std::string notes = target + "/a-skill/notes.md";
  std::string b = target + "/b-skill/SKILL.md";

  // The target is passed beside the provider name, so the files land in the temporary directory
  // and not under a real home.
  InstallResult install(Force force = Force::No, DryRun dryRun = DryRun::No, const char* version = "1.2.0") {
    return Install("claude", kTree, target, version, force, dryRun);
  }
};

// Keeps the order of the reports, so a comparison checks the walk order as well as the statuses.
std::vector<std::string> statuses(const Summary& sum) {
  std::vector<std::string> out;
  for (const auto& r : sum.FileReports) out.push_back(r.Status);
  return out;
}

TEST(Install, FirstRunWritesEverythingThenIsUpToDate) {
  Fixture f;
  auto first = f.install();
  ASSERT_TRUE(first.status.ok()) << first.status.error().message();
  const Summary& s = first.summary;
  EXPECT_EQ(s.Provider, "claude");
  EXPECT_EQ(s.TargetDir, f.target);
  EXPECT_EQ(s.Version, "1.2.0");
  // The missing parent "agent" is created too but is not listed; the list starts at the target
  // itself.
  EXPECT_EQ(s.DirsCreated, (std::vector<std::string>{f.target, f.target + "/a-skill", f.target + "/b-skill"}));
  // Lexical walk order, whatever order the tree lists its files in.
  EXPECT_EQ(s.FilesWritten, (std::vector<std::string>{f.a, f.notes, f.b}));
  ASSERT_EQ(s.FileReports.size(), 3u);
  EXPECT_EQ(s.FileReports[0].Path, f.a);
  EXPECT_EQ(statuses(s), (std::vector<std::string>{"written", "written", "written"}));
  EXPECT_EQ(read_text(f.a), std::string("---\nname: a\n---\n") + kStamp + "A body\n");
  EXPECT_EQ(read_text(f.notes), "plain\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.a.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode follows the umask of whoever runs the test: 022 leaves 0644, while 077
  // leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  // The comparison is against the stamped text. Had it used the raw embedded text, the stamped
  // SKILL.md files would count as changed on a second run.
  auto second = f.install();
  ASSERT_TRUE(second.status.ok());
  EXPECT_TRUE(second.summary.DirsCreated.empty());
  EXPECT_TRUE(second.summary.FilesWritten.empty());
  EXPECT_EQ(second.summary.FilesSkipped, (std::vector<std::string>{f.a, f.notes, f.b}));
  EXPECT_EQ(statuses(second.summary), (std::vector<std::string>{"up to date", "up to date", "up to date"}));
}

TEST(Install, AnotherVersionConflictsAtTheFirstFileUntilForced) {
  Fixture f;
  ASSERT_TRUE(f.install().status.ok());
  std::string before = read_text(f.b);

  // A dry run must meet the same conflict as a real one. Neither pass writes, so the second starts
  // from the same files as the first.
  for (DryRun dryRun : {DryRun::Yes, DryRun::No}) {
    auto upgrade = f.install(Force::No, dryRun, "1.3.0");
    ASSERT_FALSE(upgrade.status.ok());
    EXPECT_EQ(upgrade.status.error().message(),
              f.a + " already exists and differs from the embedded skill (use --force to overwrite)");
    // The walk stopped there: nothing after the first file was looked at.
    ASSERT_EQ(upgrade.summary.FileReports.size(), 1u);
    EXPECT_EQ(upgrade.summary.FileReports[0].Path, f.a);
    EXPECT_EQ(upgrade.summary.FileReports[0].Status, "would conflict");
    EXPECT_TRUE(upgrade.summary.FilesWritten.empty());
  }

  auto dry = f.install(Force::Yes, DryRun::Yes, "1.3.0");
  ASSERT_TRUE(dry.status.ok());
  // The version shows only in the stamp, so the two SKILL.md files differ from 1.2.0 while the
  // unstamped notes.md stays the same.
  EXPECT_EQ(statuses(dry.summary), (std::vector<std::string>{"would write", "up to date", "would write"}));
  // The forced dry run must leave the old text in place, or the forced run below would find
  // nothing to write.
  EXPECT_EQ(read_text(f.b), before);

  auto forced = f.install(Force::Yes, DryRun::No, "1.3.0");
  ASSERT_TRUE(forced.status.ok());
  EXPECT_EQ(statuses(forced.summary), (std::vector<std::string>{"written", "up to date", "written"}));
  EXPECT_EQ(forced.summary.FilesWritten, (std::vector<std::string>{f.a, f.b}));
  EXPECT_EQ(forced.summary.FilesSkipped, (std::vector<std::string>{f.notes}));
  EXPECT_NE(read_text(f.b).find("<!-- Installed by vesk 1.3.0. -->\n\nB body"), std::string::npos);
}

TEST(Install, DryRunReportsWithoutWriting) {
  Fixture f;
  auto dry = f.install(Force::No, DryRun::Yes);
  ASSERT_TRUE(dry.status.ok());
  EXPECT_EQ(dry.summary.DirsCreated, (std::vector<std::string>{f.target, f.target + "/a-skill", f.target + "/b-skill"}));
  // In a dry run the lists name what a real run would create and write.
  EXPECT_EQ(dry.summary.FilesWritten, (std::vector<std::string>{f.a, f.notes, f.b}));
  EXPECT_EQ(statuses(dry.summary), (std::vector<std::string>{"would write", "would write", "would write"}));
  // Not even the parent "agent" may have been made.
  EXPECT_TRUE(testing::list_dir(f.tmp.path()).empty());
}

TEST(Install, WhatStandsInTheWay) {
  {
    Fixture f;
    ::mkdir((f.tmp / "agent").c_str(), 0755);
    write_text(f.target, "not a directory");
    // Force replaces differing files, but it does not remove a file that stands where the target
    // directory belongs.
    for (DryRun dryRun : {DryRun::Yes, DryRun::No}) {
      auto r = f.install(Force::Yes, dryRun);
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().message(), f.target + " exists and is not a directory");
      // The failure comes before the walk, so nothing is reported or created, yet the summary
      // still names the target.
      EXPECT_TRUE(r.summary.FileReports.empty());
      EXPECT_TRUE(r.summary.DirsCreated.empty());
      EXPECT_EQ(r.summary.TargetDir, f.target);
    }
  }
  {
    // A skill directory taken by a file stops the walk before the next skill.
    Fixture f;
    ::mkdir((f.tmp / "agent").c_str(), 0755);
    ::mkdir(f.target.c_str(), 0755);
    write_text(f.target + "/a-skill", "x");
    auto r = f.install(Force::Yes);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), f.target + "/a-skill exists and is not a directory");
    EXPECT_TRUE(r.summary.FileReports.empty());
    // b-skill comes after a-skill in the walk, so its directory would exist had the walk gone on.
    EXPECT_NE(::access((f.target + "/b-skill").c_str(), F_OK), 0);
  }
  {
    // A directory where SKILL.md belongs cannot be read, even with --force.
    Fixture f;
    ASSERT_TRUE(f.install().status.ok());
    ::unlink(f.a.c_str());
    ::mkdir(f.a.c_str(), 0755);
    auto r = f.install(Force::Yes);
    ASSERT_FALSE(r.status.ok());
    // A result of 0 from rfind with start 0 means the message begins with this text. The system's
    // own reason follows it and is left open.
    EXPECT_EQ(r.status.error().message().rfind("reading existing " + f.a + ": ", 0), 0u)
        << r.status.error().message();
    // The walk ended at the first file; notes.md and b-skill would have added reports of their
    // own.
    EXPECT_EQ(r.summary.FileReports.size(), 1u);
  }
}

}  // namespace
}  // namespace vesk::skillinstall
