// vesk skill: agent skill documents.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"

namespace vesk::cli {
namespace {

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

}  // namespace

Status runSkill(const Args&) { return pending("vesk skill"); }

void addSkillCommands(Command& root) {
  Options& o = opts();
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
