// vesk project: one project's Compose stack and its central configuration.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"

namespace vesk::cli {
namespace {

constexpr const char* kProjectLong =
    R"(Start, stop, restart and show logs for a single project's Compose stack.

The project is the nearest directory at or above the current directory (or
--path) that holds a vesk.yml naming it.)";

constexpr const char* kProjectUpLong =
    R"(Start a project's Compose stack in the background.

Equivalent to 'docker compose up' with the project's env file and these
compose files when present, in order: compose.yml, the generated
compose.vesk.yml, compose.dev.yml, compose.local.yml.

USAGE
  vesk project up [--path <dir>]

OPTIONS
  --path <dir>   The project directory (default: the current directory).

EXAMPLES
  vesk project up
  vesk project up --path ~/src/myapp

NOTES
  The shared stack must be running ('vesk up'). Volumes are kept.)";

constexpr const char* kProjectDownLong =
    R"(Stop a project's Compose stack.

Equivalent to 'docker compose down' with the project's env file and these
compose files when present, in order: compose.yml, the generated
compose.vesk.yml, compose.dev.yml, compose.local.yml.

USAGE
  vesk project down [--path <dir>]

EXAMPLES
  vesk project down

NOTES
  Volumes are kept, so the project's data survives.)";

constexpr const char* kProjectRestartLong =
    R"(Restart a project's Compose stack.

Equivalent to 'vesk project down' followed by 'vesk project up', so the
containers are recreated rather than merely restarted.

USAGE
  vesk project restart [--path <dir>]

EXAMPLES
  vesk project restart

NOTES
  Volumes are kept.)";

constexpr const char* kProjectRebuildLong =
    R"(Rebuild a project's images and recreate its containers.

Equivalent to 'docker compose build --no-cache' followed by
'docker compose up --force-recreate', with the project's env file and these
compose files when present, in order: compose.yml, the generated
compose.vesk.yml, compose.dev.yml, compose.local.yml.

USAGE
  vesk project rebuild [service] [--path <dir>]

EXAMPLES
  vesk project rebuild          # every service
  vesk project rebuild web      # only the web service

NOTES
  Volumes are kept.)";

constexpr const char* kProjectLogsLong =
    R"(Show logs from a project's Compose stack on standard output.

Without a service name the logs of all services are interleaved; with one,
only that service's logs are shown.

USAGE
  vesk project logs [service] [--tail N] [--follow]

OPTIONS
  --tail N       Show only the last N lines of each service (default 100).
  -f, --follow   Keep streaming new log entries.

EXAMPLES
  vesk project logs
  vesk project logs web --tail 20
  vesk project logs -f)";

constexpr const char* kProjectMigrateLong =
    R"(Move a project's generated vesk configuration out of the checkout.

Copies the checkout-local .env.vesk and compose.vesk.yml into
~/.config/vesk/projects/<project>/, where every checkout and worktree of the
project shares them, and records this checkout as the project's active one.

USAGE
  vesk project migrate [--dry-run] [--force] [--remove-local]

OPTIONS
  --dry-run        Show what would change without writing files.
  --force          Replace central copies that differ from the local files.
  --remove-local   Delete the checkout-local files once the central copies
                   are verified identical.

EXAMPLES
  vesk project migrate --dry-run
  vesk project migrate --remove-local

NOTES
  Migration is non-destructive unless --remove-local is given; central
  files are never deleted.)";

constexpr const char* kProjectSyncLong =
    R"(Prepare a checkout or worktree to run with vesk's central configuration.

Checks that the project's central configuration exists and, when the
checkout still uses the checkout-local layout, migrates it without removing
the local files.

USAGE
  vesk project sync [--path <dir>]

EXAMPLES
  vesk project sync
  vesk project sync --path ../myapp-feature

NOTES
  sync starts and stops nothing and leaves the recorded active checkout
  unchanged; use 'vesk project switch' to move the running project.)";

constexpr const char* kProjectSwitchLong =
    R"(Switch the running project to this checkout or worktree.

Prepares the checkout like 'vesk project sync', stops the project's Compose
stack wherever it was started from (keeping its volumes), starts it again
from this checkout and records this checkout as the active one.

USAGE
  vesk project switch [--path <dir>]

EXAMPLES
  cd ~/src/myapp-feature && vesk project switch

NOTES
  A project has one active checkout at a time. To run a worktree beside the
  main checkout, use 'vesk project fork'.)";

constexpr const char* kProjectURLLong =
    R"(Print the Traefik URL of the project or fork that contains the current
directory, read from its env file; with --db, print its Postgres connection
string as the project's containers use it instead.)";

}  // namespace

Status runProjectUp(const Args&) { return pending("vesk project up"); }
Status runProjectDown(const Args&) { return pending("vesk project down"); }
Status runProjectRestart(const Args&) { return pending("vesk project restart"); }
Status runProjectRebuild(const Args&) { return pending("vesk project rebuild"); }
Status runProjectLogs(const Args&) { return pending("vesk project logs"); }
Status runProjectMigrate(const Args&) { return pending("vesk project migrate"); }
Status runProjectSync(const Args&) { return pending("vesk project sync"); }
Status runProjectSwitch(const Args&) { return pending("vesk project switch"); }
Status runProjectURL(const Args&) { return pending("vesk project url"); }

void addProjectCommands(Command& root) {
  Options& o = opts();
  Command& project = root.add(
      {.use = "project", .summary = "Manage a vesk project's compose stack", .long_help = kProjectLong});
  project.flag("path", 0, &o.projectPath, "Path to the vesk project directory", FlagScope::Inherited,
               ValueHint::Directory);
  project.add({
      .use = "down",
      .summary = "Stop a project's compose stack",
      .long_help = kProjectDownLong,
      .handler = runProjectDown,
  });
  addForkCommands(project);
  project
      .add({
          .use = "logs [service]",
          .summary = "Show logs from a project's compose stack",
          .long_help = kProjectLogsLong,
          .handler = runProjectLogs,
      })
      .flag("tail", 0, &o.projectLogsTail, "Show only the last N lines")
      .flag("follow", 'f', &o.projectLogsFollow, "Stream new log entries");
  project
      .add({
          .use = "migrate",
          .summary = "Move a project's generated Vesk config into ~/.config/vesk",
          .long_help = kProjectMigrateLong,
          .rule = ArgRule::none(),
          .handler = runProjectMigrate,
      })
      .flag("dry-run", 0, &o.migrateDryRun, "Show what would change without writing files")
      .flag("force", 0, &o.migrateForce, "Replace differing central generated config files")
      .flag("remove-local", 0, &o.migrateRemoveLocal, "Remove checkout-local files after they are safely migrated");
  project.add({
      .use = "rebuild [service]",
      .summary = "Rebuild a project's compose services",
      .long_help = kProjectRebuildLong,
      .rule = ArgRule::at_most(1),
      .handler = runProjectRebuild,
  });
  project.add({
      .use = "restart",
      .summary = "Restart a project's compose stack",
      .long_help = kProjectRestartLong,
      .handler = runProjectRestart,
  });
  project.add({
      .use = "switch",
      .summary = "Switch the running project to this checkout or worktree",
      .long_help = kProjectSwitchLong,
      .rule = ArgRule::none(),
      .handler = runProjectSwitch,
  });
  project.add({
      .use = "sync",
      .summary = "Prepare a project checkout to use Vesk's central config",
      .long_help = kProjectSyncLong,
      .rule = ArgRule::none(),
      .handler = runProjectSync,
  });
  project.add({
      .use = "up",
      .summary = "Start a project's compose stack",
      .long_help = kProjectUpLong,
      .handler = runProjectUp,
  });
  project
      .add({
          .use = "url",
          .summary = "Print the current project's Vesk URL",
          .long_help = kProjectURLLong,
          .rule = ArgRule::none(),
          .handler = runProjectURL,
      })
      .flag("db", 0, &o.urlDB, "Print the current project's database connection string");
}

}  // namespace vesk::cli
