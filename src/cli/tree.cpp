#include "cli/tree.h"

#include <cstdio>

#include "cli/completion.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "support/quote.h"

namespace vesk::cli {

namespace {

// ---- Long help texts ----

constexpr const char* kRootLong =
    R"(vesk creates and controls local development environments.

It runs one shared stack of infrastructure services (Postgres, Valkey,
MinIO, Mailpit, Traefik) under Docker, and projects join it over a shared
Docker network named "vesk" instead of each running their own copies.)";

constexpr const char* kBucketLong =
    R"(Create and remove buckets in the shared MinIO instance.

Each bucket gets its own access key and secret key, limited to that bucket.)";

constexpr const char* kBucketCreateLong =
    R"(Create an S3 bucket in the shared MinIO instance, with a dedicated user and
a policy that limits it to this bucket.

USAGE
  vesk bucket create <name>

EXAMPLES
  vesk bucket create myapp
  vesk bucket create myapp --json

NOTES
  Idempotent: when the bucket is already tracked, the recorded credentials
  are printed again. A bucket that exists in MinIO but is not tracked by
  vesk is refused rather than taken over.)";

constexpr const char* kBucketRmLong =
    R"(Remove an S3 bucket together with its user and policy.

USAGE
  vesk bucket rm <name> [--yes] [--force]

OPTIONS
  --yes     Skip the confirmation prompt.
  --force   Delete all objects in the bucket first, so that non-empty
            buckets can be removed.

EXAMPLES
  vesk bucket rm myapp
  vesk bucket rm myapp --force --yes

NOTES
  Idempotent: removing a bucket that is not tracked succeeds with a notice.)";

constexpr const char* kConfigLong =
    R"(View and update the machine-local vesk configuration.

The configuration is stored in ~/.config/vesk/config.json.)";

constexpr const char* kConfigGetLong =
    R"(Show the machine-local vesk configuration and the hostnames derived from it.

USAGE
  vesk config get

EXAMPLES
  vesk config get
  vesk config get --json

NOTES
  root_domain defaults to "test". Shared services answer at
  <service>.<root_domain> (for example db.test), projects at
  <project>.vesk.<root_domain> (for example myapp.vesk.test).)";

constexpr const char* kConfigSetDomainLong =
    R"(Set the root domain from which service and project hostnames are derived.

USAGE
  vesk config set-domain <root-domain>

EXAMPLES
  vesk config set-domain localhost
  vesk config set-domain .dev.internal    # the leading dot is stripped

NOTES
  A leading dot is accepted and stripped. After changing the domain, run
  'vesk install --force' so the stack files use the new names, regenerate
  the TLS certificates for them and restart the stack
  ('vesk down && vesk up').)";

constexpr const char* kDBLong =
    R"(Create, remove and inspect databases in the shared Postgres instance.

Each database is owned by its own role with a generated password.)";

constexpr const char* kDBCreateLong =
    R"(Create a Postgres database and a user that owns it, and print its
connection string.

USAGE
  vesk db create <name>

EXAMPLES
  vesk db create myapp
  vesk db create myapp --json

NOTES
  Idempotent: when the database is already tracked, the recorded
  credentials are printed again. A database that exists in Postgres but is
  not tracked by vesk is refused rather than taken over.)";

constexpr const char* kDBRmLong =
    R"(Remove a Postgres database and the user that owns it.

USAGE
  vesk db rm <name> [--yes]

OPTIONS
  --yes   Skip the confirmation prompt.

EXAMPLES
  vesk db rm myapp
  vesk db rm myapp --yes

NOTES
  Idempotent: removing a database that is not tracked succeeds with a notice.)";

constexpr const char* kDownLong =
    R"(Stop and remove the shared vesk stack.

Containers and networks are removed; volumes are kept, so databases,
buckets and other data survive a down and up.

USAGE
  vesk down [--volumes] [--yes]

OPTIONS
  -v, --volumes   Also remove the stack's volumes. This permanently deletes
                  the data and asks for confirmation first.
      --yes       Skip the confirmation prompt.

EXAMPLES
  vesk down
  vesk down --volumes --yes)";

constexpr const char* kInstallLong =
    R"(Install the shared stack's configuration files into ~/.config/vesk.

Creates the home directory tree and writes the files embedded in this
program: compose.yml, traefik/traefik.yml and traefik/dynamic/tls.yml, plus
the configuration and state files when they are missing. compose.local.yml
is written once as a stub for your own overrides and never overwritten.

USAGE
  vesk install [--dry-run] [--force]

OPTIONS
  --dry-run   Print what would happen without making changes.
  --force     Overwrite files that differ from the embedded versions.

EXAMPLES
  vesk install
  vesk install --dry-run
  vesk install --force

NOTES
  Byte-identical files are skipped, so install is safe to repeat. The home
  is ~/.config/vesk unless VESK_HOME or XDG_CONFIG_HOME says otherwise.)";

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

constexpr const char* kForkLong =
    R"(Manage isolated environments for project worktrees.

A fork gives a worktree its own copy of the project's Postgres database and
its own Compose configuration, so it can run beside the main checkout.)";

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

constexpr const char* kSQLLong =
    R"(Open an interactive psql session on the database of the project or fork
that contains the current directory. psql runs inside the shared stack's
existing db container, so no Postgres client is needed on the host.)";

constexpr const char* kStatusLong =
    R"(Show the status of the shared vesk stack.

Each shared service (lb, db, cache, store, mail, sms) is reported as
running, starting, unhealthy or down, followed by the Compose projects that
are running on the vesk network.

USAGE
  vesk status

EXAMPLES
  vesk status
  vesk ps --json

NOTES
  The exit status is 0 when all services are healthy and 1 otherwise, so
  'vesk status >/dev/null' works as a health check.)";

constexpr const char* kUpLong =
    R"(Start the shared vesk stack in the background.

Equivalent to running 'docker compose up -d' against
~/.config/vesk/compose.yml. Progress goes to standard error; on success a
single confirmation line is printed.

USAGE
  vesk up

EXAMPLES
  vesk up
  vesk up --json    # progress as JSON lines on standard output

NOTES
  Run 'vesk install' first.)";

constexpr const char* kVersionLong =
    R"(Print the version of vesk, the toolchain it was built with and the
platform it was built for.

USAGE
  vesk version [--json]

EXAMPLES
  vesk version
  vesk version --json

NOTES
  The version string is set when vesk is built; development builds report
  "dev".)";

constexpr const char* kHelpLong =
    R"(Show the help of any command.

Type 'vesk help' followed by the command's path, for example
'vesk help project fork create'.)";

constexpr const char* kCompletionLong =
    R"(Generate the autocompletion script for vesk for the specified shell.

The script completes commands, aliases, flags and arguments by asking vesk
itself. See each subcommand's help for how to load it.)";

struct ShellEntry {
  const char* name;
  Shell shell;
  const char* long_help;
};

const ShellEntry kShells[] = {
    {"bash", Shell::Bash,
     R"(Generate the autocompletion script for bash.

To load completions in the current shell:
  source <(vesk completion bash)

To load them in every new shell, save the script where bash-completion
finds it, for example:
  vesk completion bash > ~/.local/share/bash-completion/completions/vesk)"},
    {"zsh", Shell::Zsh,
     R"(Generate the autocompletion script for zsh.

To load completions in the current shell (compinit must have run):
  source <(vesk completion zsh)

To load them in every new shell, save the script as _vesk in a directory on
your $fpath, for example:
  vesk completion zsh > "${fpath[1]}/_vesk")"},
    {"fish", Shell::Fish,
     R"(Generate the autocompletion script for fish.

To load completions in the current shell:
  vesk completion fish | source

To load them in every new shell:
  vesk completion fish > ~/.config/fish/completions/vesk.fish)"},
    {"powershell", Shell::PowerShell,
     R"(Generate the autocompletion script for PowerShell.

To load completions in the current session:
  vesk completion powershell | Out-String | Invoke-Expression

To load them in every new session, add that line to your PowerShell profile.)"},
};

RunFn printing(std::string text) {
  return [text = std::move(text)](const Args&) -> Status {
    std::fputs(text.c_str(), stdout);
    return Status::Ok();
  };
}

void addHelpCommand(Command& root) {
  Command* r = &root;
  root.add({
      .use = "help [command]",
      .summary = "Help about any command",
      .long_help = kHelpLong,
      .rule = ArgRule::any(),
      .handler =
          [r](const Args& args) -> Status {
            Found found = Lookup(*r, args);
            if (!found.rest.empty()) {
              std::string topic;
              for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
              return Error("unknown help topic " + quote(topic) +
                           SuggestionBlock(SuggestCommands(*found.cmd, found.rest.front())));
            }
            std::fputs(HelpText(*found.cmd).c_str(), stdout);
            return Status::Ok();
          },
      .complete_args =
          [r](const Command&, const Args& given, const std::string&) {
            std::vector<Candidate> out;
            Found found = Lookup(*r, given);
            if (!found.rest.empty()) return out;
            for (const Command* c : found.cmd->visible_children()) out.push_back({c->name(), c->def().summary});
            return out;
          },
  });
}

void addCompletionCommands(Command& root) {
  Command& completion = root.add({
      .use = "completion",
      .summary = "Generate the autocompletion script for the specified shell",
      .long_help = kCompletionLong,
  });
  for (const ShellEntry& s : kShells) {
    completion.add({
        .use = s.name,
        .summary = std::string("Generate the autocompletion script for ") + (s.shell == Shell::PowerShell ? "PowerShell" : s.name),
        .long_help = s.long_help,
        .rule = ArgRule::none(),
        .handler = printing(CompletionScript(s.shell)),
    });
  }
  Command* r = &root;
  root.add({
      .use = "__complete [words...] <current>",
      .summary = "Print completion candidates for the words typed so far",
      .handler =
          [r](const Args& args) -> Status {
            std::fputs(Complete(*r, args).c_str(), stdout);
            return Status::Ok();
          },
      .visibility = Visibility::Hidden,
      .flag_parsing = FlagParsing::Off,
  });
}

Command* childNamed(Command& parent, const char* name) {
  for (const auto& c : parent.children()) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Command> BuildCommandTree() {
  Options& o = opts();
  auto root = std::make_unique<Command>(CommandDef{
      .use = "vesk",
      .summary = "Local development environment manager",
      .long_help = kRootLong,
  });

  Command& bucket = root->add({.use = "bucket", .summary = "Manage vesk S3 buckets", .long_help = kBucketLong});
  bucket.add({
      .use = "create <name>",
      .summary = "Create an S3 bucket with isolated credentials",
      .long_help = kBucketCreateLong,
      .rule = ArgRule::exactly(1),
      .handler = runBucketCreate,
  });
  childNamed(*root, "bucket")
      ->add({
          .use = "rm <name>",
          .summary = "Remove an S3 bucket and its credentials",
          .long_help = kBucketRmLong,
          .rule = ArgRule::exactly(1),
          .handler = runBucketRm,
      })
      .flag("yes", 0, &o.bucketRmYes, "Skip confirmation prompt")
      .flag("force", 0, &o.bucketRmForce, "Force deletion of non-empty buckets");

  Command& config =
      root->add({.use = "config", .summary = "View and update vesk configuration", .long_help = kConfigLong});
  config.add({
      .use = "get",
      .summary = "Show vesk configuration",
      .long_help = kConfigGetLong,
      .rule = ArgRule::none(),
      .handler = runConfigGet,
  });
  config.add({
      .use = "set-domain <root-domain>",
      .summary = "Set vesk's root domain",
      .long_help = kConfigSetDomainLong,
      .rule = ArgRule::exactly(1),
      .handler = runConfigSetDomain,
  });

  Command& db = root->add({.use = "db", .summary = "Manage vesk Postgres databases", .long_help = kDBLong});
  db.add({
      .use = "create <name>",
      .summary = "Create a Postgres database and user",
      .long_help = kDBCreateLong,
      .rule = ArgRule::exactly(1),
      .handler = runDBCreate,
  });
  childNamed(*root, "db")
      ->add({
          .use = "rm <name>",
          .summary = "Remove a Postgres database and user",
          .long_help = kDBRmLong,
          .rule = ArgRule::exactly(1),
          .handler = runDBRm,
      })
      .flag("yes", 0, &o.dbRmYes, "Skip confirmation prompt");

  root->add({.use = "down", .summary = "Stop and remove the vesk stack", .long_help = kDownLong, .handler = runDown})
      .flag("volumes", 'v', &o.downVolumes, "Remove volumes (permanently deletes data)")
      .flag("yes", 0, &o.downYes, "Skip confirmation prompt");

  root->add({
          .use = "install",
          .summary = "Install vesk configuration files into ~/.config/vesk",
          .long_help = kInstallLong,
          .handler = runInstall,
      })
      .flag("dry-run", 0, &o.installDryRun, "Print what would happen without making changes")
      .flag("force", 0, &o.installForce, "Overwrite existing files that differ from embedded versions");

  Command& project = root->add(
      {.use = "project", .summary = "Manage a vesk project's compose stack", .long_help = kProjectLong});
  project.flag("path", 0, &o.projectPath, "Path to the vesk project directory", FlagScope::Inherited,
               ValueHint::Directory);
  project.add({
      .use = "down",
      .summary = "Stop a project's compose stack",
      .long_help = kProjectDownLong,
      .handler = runProjectDown,
  });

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

  root->flag("json", 0, &o.json, "Output in JSON format", FlagScope::Inherited);

  root->add({
          .use = "skill [pi|opencode|claude|codex]",
          .summary = "Install Vesk agent skills",
          .long_help = kSkillLong,
          .valid_args = {"pi", "opencode", "claude", "codex"},
          .rule = ArgRule::exactly_valid(1),
          .handler = runSkill,
      })
      .flag("dry-run", 0, &o.skillDryRun, "Print what would happen without making changes")
      .flag("force", 0, &o.skillForce, "Overwrite existing Vesk skill files that differ");
  root->add({
      .use = "sql",
      .summary = "Open psql for the current project's database",
      .long_help = kSQLLong,
      .rule = ArgRule::none(),
      .handler = runSQL,
  });
  root->add({
      .use = "status",
      .aliases = {"ps"},
      .summary = "Show vesk stack status",
      .long_help = kStatusLong,
      .handler = runStatus,
  });
  root->add({.use = "up", .summary = "Start the vesk stack", .long_help = kUpLong, .handler = runUp});
  root->add({
      .use = "version",
      .summary = "Print version information",
      .long_help = kVersionLong,
      .handler = runVersion,
  });

  addHelpCommand(*root);
  addCompletionCommands(*root);
  return root;
}

}  // namespace vesk::cli
