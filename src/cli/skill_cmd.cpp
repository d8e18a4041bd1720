// vesk skill: agent skill documents.
#include <fmt/core.h>

#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/version.h"
#include "skillinstall/skillinstall.h"
#include "support/embed.h"
#include "support/json_out.h"

namespace vesk::cli {
namespace {

// Registers the skill command and carries it out: the handler turns the agent name into a target
// directory, passes the embedded skill assets to the installer, and prints the summary that comes
// back as JSON or text. Flag values travel through the shared options object, which registration
// binds by address and the handler reads when it runs. Both printers work from the same summary,
// so a field added to it must be handled in each to appear in both formats.
constexpr const char* kSkillLong =
    R"(Install the vesk agent skills into a coding agent's skills directory.

The skills teach coding agents how to integrate a project with vesk.

USAGE
  vesk skill <agent> [--dry-run] [--force]

  Agents and their target directories:
    pi         ~/.pi/agent/skills
    opencode   ~/.config/opencode/skills
    claude     ~/.claude/skills
    codex      ~/.codex/skills

OPTIONS
  --dry-run   Print what would happen without making changes.
  --force     Overwrite existing vesk skill files that differ.

EXAMPLES
  vesk skill claude
  vesk skill codex --dry-run

NOTES
  Installed skill files carry the version of vesk that installed them.
  Identical files are skipped; differing ones are refused unless --force.)";

// Lists are left out when empty.
json::Value skillOutput(const skillinstall::Summary& sum) {
  // These first three keys are set unconditionally, so a consumer can count on them; it must test
  // for the presence of the others.
  json::Value out = json::Value::object();
  out["provider"] = sum.Provider;
  out["target_dir"] = sum.TargetDir;
  out["version"] = sum.Version;
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    if (!items.empty()) out[key] = items;
  };
  list("dirs_created", sum.DirsCreated);
  list("files_written", sum.FilesWritten);
  list("files_skipped", sum.FilesSkipped);
  if (!sum.FileReports.empty()) {
    json::Value reports = json::Value::array();
    for (const auto& r : sum.FileReports) reports.push_back({{"path", r.Path}, {"status", r.Status}});
    out["file_reports"] = std::move(reports);
  }
  return out;
}

void printSkillSummary(const skillinstall::Summary& sum, skillinstall::DryRun dryRun) {
  if (dryRun == skillinstall::DryRun::Yes) fmt::print("Dry run \u2014 no changes made.\n\n");
  fmt::print("Target: {}\nVersion: {}\n", sum.TargetDir, sum.Version);
  if (!sum.FileReports.empty()) {
    fmt::print("Files:\n");
    // The status is left-aligned and padded to 14 columns so that the paths line up. A longer
    // status is not cut; it just pushes its path to the right.
    for (const auto& r : sum.FileReports) fmt::print("  {:<14} {}\n", r.Status, r.Path);
  }
  if (!sum.DirsCreated.empty()) {
    fmt::print("Created directories:\n");
    for (const auto& d : sum.DirsCreated) fmt::print("  {}\n", d);
  }
}

}  // namespace

Status runSkill(const Args& args) {
  // The exactly_valid(1) rule set at registration is what makes at(0) usable here. If no target
  // directory can be found, the error returns before anything is installed or printed.
  VESK_TRY_ASSIGN(std::string target, skillinstall::TargetDir(args.at(0)));
  auto dryRun = opts().skillDryRun ? skillinstall::DryRun::Yes : skillinstall::DryRun::No;
  auto force = opts().skillForce ? skillinstall::Force::Yes : skillinstall::Force::No;
  auto res = skillinstall::Install(args.at(0), embed::skill_assets(), target, version, force, dryRun);
  // Also after a failure, so the user sees how far the installation got.
  if (opts().json) {
    printJSON(skillOutput(res.summary));
  } else {
    printSkillSummary(res.summary, dryRun);
  }
  // The summary and the status are separate parts of the result, so a failed install still fails
  // the command after its partial summary has been printed.
  return res.status;
}

void addSkillCommands(Command& root) {
  Options& o = opts();
  // The flags store pointers into the object that opts() refers to, not into a local copy, so the
  // handler sees the parsed values through its own call to opts().
  root.add({
          .use = "skill [pi|opencode|claude|codex]",
          .summary = "Install Vesk agent skills",
          .long_help = kSkillLong,
          .valid_args = {"pi", "opencode", "claude", "codex"},
          .rule = ArgRule::exactly_valid(1),
          .handler = runSkill,
      })
      .flag("dry-run", 0, &o.skillDryRun, "Print what would happen without making changes")
      .flag("force", 0, &o.skillForce, "Overwrite existing Vesk skill files that differ");
}

}  // namespace vesk::cli
