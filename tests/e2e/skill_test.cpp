/*
 * Runs the skill command in a sandboxed home and compares exit code, stdout and stderr with
 * expected text. The expected text is kept as templates, and fill puts in the target directory and
 * the version, so it holds for any home path and release. The first test is one sequence on one
 * sandbox, in which each run depends on the files left by the step before it; the other two tests
 * each use a sandbox of their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "cli/version.h"
#include "harness/run_vesk.h"
#include "skillinstall/skillinstall.h"

namespace vesk::testing {
namespace {

// The {T} pass resumes after the inserted path, so a path that itself contained {T} could not make
// it loop: with target /h/.claude/skills, 17 characters long, a match at 0 resumes at 17. The {V}
// pass resumes at the start of the inserted version, so it relies on the version not containing
// {V}.
std::string fill(std::string text, const std::string& target) {
  for (size_t i = text.find("{T}"); i != std::string::npos; i = text.find("{T}", i + target.size()))
    text.replace(i, 3, target);
  for (size_t i = text.find("{V}"); i != std::string::npos; i = text.find("{V}", i))
    text.replace(i, 3, cli::version);
  return text;
}

TEST(SkillCommand, InstallsThenSkipsThenRefusesDriftUntilForced) {
  Sandbox sb;
  const std::string t = sb.home() + "/.claude/skills";

  auto first = sb.run({"skill", "claude"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, fill(R"(Target: {T}
Version: {V}
Files:
  written        {T}/vesk/SKILL.md
  written        {T}/vesk-explainer/SKILL.md
Created directories:
  {T}
  {T}/vesk
  {T}/vesk-explainer
)",
                            t));
  EXPECT_EQ(first.err, "");
  // Installed files differ from the sources by the version stamp, so the source gets the same
  // stamp before the comparison.
  for (const char* rel : {"vesk/SKILL.md", "vesk-explainer/SKILL.md"}) {
    std::string source = read_text(std::string(VESK_SOURCE_DIR) + "/skills/" + rel);
    EXPECT_EQ(read_text(t + "/" + rel), skillinstall::stampSkillVersion(source, cli::version)) << rel;
  }

  auto again = sb.run({"skill", "claude"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, fill(R"(Target: {T}
Version: {V}
Files:
  up to date     {T}/vesk/SKILL.md
  up to date     {T}/vesk-explainer/SKILL.md
)",
                            t));

  // As if installed by another version: the summary shows how far it got.
  write_text(t + "/vesk/SKILL.md", "<!-- Installed by vesk 0.9.0. -->\n\nold\n");
  std::string conflict = t + "/vesk/SKILL.md already exists and differs from the embedded skill (use --force to overwrite)";
  auto drift = sb.run({"skill", "claude"});
  EXPECT_EQ(drift.exit_code, 1);
  // The list ends at the conflict: vesk-explainer comes second and gets no line.
  EXPECT_EQ(drift.out, fill("Target: {T}\nVersion: {V}\nFiles:\n  would conflict {T}/vesk/SKILL.md\n", t));
  EXPECT_EQ(drift.err, "Error: " + conflict + "\n");

  // Force rewrites the file that differs; the unchanged one still counts as up to date.
  auto forced = sb.run({"skill", "claude", "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.out, fill(R"(Target: {T}
Version: {V}
Files:
  written        {T}/vesk/SKILL.md
  up to date     {T}/vesk-explainer/SKILL.md
)",
                             t));
}

TEST(SkillCommand, DryRunJSONCreatesNothing) {
  Sandbox sb;
  const std::string t = sb.home() + "/.codex/skills";
  auto r = sb.run({"skill", "codex", "--dry-run", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, fill(R"({
    "provider": "codex",
    "target_dir": "{T}",
    "version": "{V}",
    "dirs_created": [
        "{T}",
        "{T}/vesk",
        "{T}/vesk-explainer"
    ],
    "files_written": [
        "{T}/vesk/SKILL.md",
        "{T}/vesk-explainer/SKILL.md"
    ],
    "file_reports": [
        {
            "path": "{T}/vesk/SKILL.md",
            "status": "would write"
        },
        {
            "path": "{T}/vesk-explainer/SKILL.md",
            "status": "would write"
        }
    ]
}
)",
                        t));
  // Looks at the parent of the target, which a dry run must not create either.
  EXPECT_NE(::access((sb.home() + "/.codex").c_str(), F_OK), 0);

  auto text = sb.run({"skill", "codex", "--dry-run"});
  EXPECT_EQ(text.out.rfind("Dry run \u2014 no changes made.\n\nTarget: " + t + "\n", 0), 0u) << text.out;
}

TEST(SkillCommand, FileInPlaceOfTheTargetFailsWithoutFileReports) {
  Sandbox sb;
  ASSERT_EQ(::mkdir((sb.home() + "/.pi").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sb.home() + "/.pi/agent").c_str(), 0755), 0);
  const std::string t = sb.home() + "/.pi/agent/skills";
  // An empty regular file takes the place of the skills directory.
  write_text(t, "");
  auto r = sb.run({"skill", "pi", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, fill("{\n    \"provider\": \"pi\",\n    \"target_dir\": \"{T}\",\n    \"version\": \"{V}\"\n}\n", t));
  EXPECT_EQ(r.err, "Error: " + t + " exists and is not a directory\n");
}

}  // namespace
}  // namespace vesk::testing
