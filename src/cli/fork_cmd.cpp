// vesk project fork: isolated environments for worktrees.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"

namespace vesk::cli {
namespace {

constexpr const char* kForkLong =
    R"(Manage isolated environments for project worktrees.

A fork gives a worktree its own copy of the project's Postgres database and
its own Compose configuration, so it can run beside the main checkout.)";

}  // namespace

Status runForkCreate(const Args&) { return pending("vesk project fork create"); }
Status runForkSync(const Args&) { return pending("vesk project fork sync"); }
Status runForkUp(const Args&) { return pending("vesk project fork up"); }
Status runForkDown(const Args&) { return pending("vesk project fork down"); }
Status runForkRm(const Args&) { return pending("vesk project fork rm"); }
Status runForkLs(const Args&) { return pending("vesk project fork ls"); }

void addForkCommands(Command& project) {
  Options& o = opts();
  Command& fork = project.add(
      {.use = "fork", .summary = "Manage isolated project worktree environments", .long_help = kForkLong});
  fork.flag("path", 0, &o.forkPath, "Path to the fork worktree", FlagScope::Inherited, ValueHint::Directory)
      .flag("yes", 'y', &o.forkYes, "Confirm destructive operation", FlagScope::Inherited);
  fork.add({
      .use = "create <id>",
      .summary = "Create an isolated environment for a worktree",
      .rule = ArgRule::exactly(1),
      .handler = runForkCreate,
  });
  fork.add({
      .use = "sync <id>",
      .summary = "Replace a fork database with a fresh copy of its source database",
      .rule = ArgRule::exactly(1),
      .handler = runForkSync,
  });
  fork.add({
      .use = "up <id>",
      .summary = "Start a fork's Compose project",
      .rule = ArgRule::exactly(1),
      .handler = runForkUp,
  });
  fork.add({
      .use = "down <id>",
      .summary = "Stop a fork's Compose project",
      .rule = ArgRule::exactly(1),
      .handler = runForkDown,
  });
  fork.add({
      .use = "rm <id>",
      .summary = "Remove an isolated fork environment",
      .rule = ArgRule::exactly(1),
      .handler = runForkRm,
  });
  fork.add({
      .use = "ls",
      .summary = "List isolated fork environments",
      .rule = ArgRule::none(),
      .handler = runForkLs,
  });
}

}  // namespace vesk::cli
