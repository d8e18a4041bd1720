// vesk project: one project's Compose stack and its central configuration.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "cli/frame.h"
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "buckets/buckets.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "projects/compose_files.h"
#include "projects/env.h"
#include "projects/identity.h"
#include "projects/init.h"
#include "projects/migrate.h"
#include "support/quote.h"
#include "support/term.h"

namespace vesk::cli {
namespace {

namespace dc = vesk::dockercompose;

// The help texts are plain literals that nothing checks against the command tree, so a flag added
// or renamed in addProjectCommands must be changed here by hand.
constexpr const char* kProjectLong =
    R"(Set up, list, start, stop, restart and show logs for vesk projects.

The project is the nearest directory at or above the current directory (or
--path) that holds a vesk.yml naming it.)";

// The list of compose files appears again in the help of down and rebuild; a change to it belongs
// in all three.
constexpr const char* kProjectUpLong =
    R"(Start a project's Compose stack in the background.

Equivalent to 'docker compose up' with the checkout's .env and the
project's env file, and these compose files when present, in order: the
checkout's compose.yml (else compose.yaml, docker-compose.yml,
docker-compose.yaml) and its override file, the generated
compose.vesk.yml, compose.dev.yml, compose.local.yml.

USAGE
  vesk project up [--path <dir>]

OPTIONS
  --path <dir>   The project directory (default: the current directory).

EXAMPLES
  vesk project up
  vesk project up --path ~/src/myapp

NOTES
  The shared stack must be running ('vesk up'). Volumes are kept. A
  configuration that puts a service named like a shared one (lb, db,
  cache, store, mail, sms) on the vesk network, or publishes a host port
  the stack holds (80, 443, 5432, 6379, 9000), is refused first.)";

constexpr const char* kProjectDownLong =
    R"(Stop a project's Compose stack.

Equivalent to 'docker compose down' with the checkout's .env and the
project's env file, and these compose files when present, in order: the
checkout's compose.yml (else compose.yaml, docker-compose.yml,
docker-compose.yaml) and its override file, the generated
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
'docker compose up --force-recreate', with the checkout's .env and the
project's env file, and these compose files when present, in order: the
checkout's compose.yml (else compose.yaml, docker-compose.yml,
docker-compose.yaml) and its override file, the generated
compose.vesk.yml, compose.dev.yml, compose.local.yml.

USAGE
  vesk project rebuild [service] [--path <dir>]

EXAMPLES
  vesk project rebuild          # every service
  vesk project rebuild web      # only the web service

NOTES
  Volumes are kept.)";

// The default of 100 repeats the initial value of projectLogsTail in cli/options.h, so the two
// must change together.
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

constexpr const char* kProjectInitLong =
    R"(Set a checkout up as a vesk project in one step.

Names the project (vesk.yml's project, else --name, else the project a git
worktree of this repository joined as, else the Compose files' name, else
the directory's name made valid), picks the service to route (--service,
else the one routed before, else the only one) and its container port
(--port, else the one routed before, else the service's first TCP ports
entry, expose entry or Traefik port label), provisions the project's database (unless --no-db)
and bucket (with --bucket) as 'vesk db create' and 'vesk bucket create' do,
and writes:

  vesk.yml                                   when missing
  ~/.config/vesk/projects/<project>/env      the convention variables (0600)
  ~/.config/vesk/projects/<project>/compose.vesk.yml
                                             every service on the vesk
                                             network with the env file
                                             (but those named like shared
                                             ones), the stack's host ports
                                             dropped, and the routed one
                                             behind
                                             https://<project>.vesk.<root_domain>
  .gitignore                                 the checkout-local generated names

The first checkout set up is recorded as the project's active one. A
checkout without vesk.yml may not take a name another checkout runs under.

USAGE
  vesk project init [--path <dir>] [--name <name>] [--service <name>]
                    [--port <port>] [--no-db] [--bucket] [--force] [--dry-run]

OPTIONS
  --path <dir>       The checkout root (default: the current directory).
  --name <name>      The project name, when there is no vesk.yml yet.
  --service <name>   The service to route (needed with several services).
  --port <port>      The routed service's container port.
  --no-db            Provision no database.
  --bucket           Provision a bucket too.
  --force            Replace central files that differ.
  --dry-run          Report what would be done; write and provision nothing.

EXAMPLES
  vesk project init
  vesk project init --service web --port 3000 --bucket
  vesk project init --dry-run --json

NOTES
  Safe to repeat: files that match are reported up to date and left alone;
  a routed service or port changes only with --force.
  Every check runs before anything is provisioned or written. Then run
  'vesk project up'.)";

constexpr const char* kProjectLsLong =
    R"(List every project this machine knows.

Projects come from the state file's records and from the central project
directories in ~/.config/vesk/projects that are not forks. Each row shows
the name, whether any of its containers run, its URL, its tracked database
and bucket, its forks and its active checkout.

USAGE
  vesk project ls [--json]

EXAMPLES
  vesk project ls
  vesk project ls --json)";

constexpr const char* kProjectURLLong =
    R"(Print the Traefik URL of the project or fork that contains the current
directory, read from its env file; with --db, print its Postgres connection
string as the project's containers use it instead.)";

}  // namespace

namespace {

// A project ready for its Compose work.
struct ComposeProject {
  // Kept beside the loaded project because the handlers still need it afterwards: the name for
  // messages, and the env and compose files for the report of switch.
  projects::Config config;
  // Sole owner of the service, which makes the whole struct movable but not copyable.
  std::unique_ptr<dc::Service> service;
  dc::Project project;
};

void printLegacyNotice(const projects::Config& config) {
  // The notice is left out with --json. Otherwise the text is written exactly as returned, with no
  // newline added.
  if (opts().json) return;
  std::fputs(projects::warnLegacyProjectConfig(config).c_str(), stderr);
}

// Whether the command starts containers, which must not harm the other
// projects on the shared network.
enum class Starts { No, Yes };

// What every command that runs the project's Compose stack does once its
// configuration is known: the layout notice, the stack gate (before anything
// is started or stopped), the service and the loaded project.
Result<ComposeProject> openComposeProject(projects::Config config, dc::Display display, Starts starts) {
  // Printed before the gate, so the user sees the notice even when the stack isn't running and the
  // command ends there.
  printLegacyNotice(config);
  VESK_TRY(checkVeskStackRunning());
  VESK_TRY_ASSIGN(auto service, dc::NewService(dc::AssumeYes::No, display));
  // Loading reads the paths, files and name from config, so it has to happen before config is
  // moved into the result below.
  VESK_TRY_ASSIGN(dc::Project project,
                  service->LoadProjectFromPaths(config.Path, config.ComposeFiles, config.EnvFiles, config.Name)
                      .wrap_error("loading project"));
  // This check needs the loaded project and must come before a handler acts on it. Down and logs
  // pass Starts::No, so a project that would be refused here can still be stopped and its logs
  // read.
  if (starts == Starts::Yes) VESK_TRY(projects::checkJoinable(project));
  return ComposeProject{std::move(config), std::move(service), std::move(project)};
}

// The usual way in, for commands that find their project from --path alone. runProjectSwitch calls
// openComposeProject directly instead, because it must sync the checkout before its configuration
// is resolved.
Result<ComposeProject> loadComposeProject(dc::Display display, Starts starts) {
  VESK_TRY_ASSIGN(projects::Config config, projects::resolveProjectConfig(opts().projectPath));
  return openComposeProject(std::move(config), display, starts);
}

// Looks the name up in the loaded project, so a mistyped service is refused before Compose is
// asked to do anything: 'wbe' in project 'shop' gives "no service 'wbe' in project 'shop'".
Status checkService(const ComposeProject& p, const std::string& service) {
  if (p.project.services.count(service) == 0)
    return Error(fmt::format("no service '{}' in project '{}'", service, p.config.Name));
  return {};
}

// Confirmations go to standard error, which leaves standard output to results and logs.
void confirmed(const std::string& line) { fmt::print(stderr, "{}\n", line); }

}  // namespace

Status runProjectUp(const Args&) {
  VESK_TRY_ASSIGN(ComposeProject p, loadComposeProject(eventProcessor(), Starts::Yes));
  // Compose validates the project's files only when it runs, so a loading failure can still turn
  // up at this step; composeStepResult gives it the same "loading project" prefix as one found
  // earlier.
  VESK_TRY(composeStepResult(p.service->UpWithBuild(p.project)));
  confirmed(fmt::format("Project '{}' is up.", p.config.Name));
  return {};
}

Status runProjectDown(const Args&) {
  // Starts::No skips the check on joining the shared network, but the shared stack must still be
  // running for a project to be stopped this way.
  VESK_TRY_ASSIGN(ComposeProject p, loadComposeProject(eventProcessor(), Starts::No));
  VESK_TRY(composeStepResult(p.service->DownWithoutVolumes(p.project)));
  confirmed(fmt::format("Project '{}' is down.", p.config.Name));
  return {};
}

Status runProjectRestart(const Args&) {
  VESK_TRY_ASSIGN(ComposeProject p, loadComposeProject(eventProcessor(), Starts::Yes));
  // Both steps use the project loaded above, so a configuration that can't be loaded or may not
  // join the network is refused while the old containers still run. If the second step fails,
  // nothing here brings them back, and the error is returned without the confirmation.
  VESK_TRY(composeStepResult(p.service->DownWithoutVolumes(p.project)));
  VESK_TRY(composeStepResult(p.service->UpWithBuild(p.project)));
  confirmed(fmt::format("Project '{}' restarted.", p.config.Name));
  return {};
}

Status runProjectRebuild(const Args& args) {
  VESK_TRY_ASSIGN(ComposeProject p, loadComposeProject(eventProcessor(), Starts::Yes));
  // An empty list stands for every service; at most one name is ever added.
  std::vector<std::string> names;
  if (!args.empty()) {
    // Checked before Rebuild, so a wrong name costs no build and leaves the running containers
    // alone.
    VESK_TRY(checkService(p, args[0]));
    names.push_back(args[0]);
  }
  VESK_TRY(composeStepResult(p.service->Rebuild(p.project, names)));
  confirmed(names.empty() ? fmt::format("Project '{}' rebuilt.", p.config.Name)
                          : fmt::format("Service '{}' in project '{}' rebuilt.", names[0], p.config.Name));
  return {};
}

Status runProjectLogs(const Args& args) {
  // Logs are the output themselves, so Compose's progress display is switched off, and as nothing
  // is started the joining check is skipped.
  VESK_TRY_ASSIGN(ComposeProject p, loadComposeProject(dc::Display::None, Starts::No));
  dc::LogOptions logs;
  // One service's lines stand alone; interleaved ones need their source.
  if (!args.empty()) {
    VESK_TRY(checkService(p, args[0]));
    logs.services = {args[0]};
    logs.prefix = dc::LogPrefix::None;
  }
  // The limit is passed on as text; without --tail it is "100", from the default in Options.
  logs.tail = std::to_string(opts().projectLogsTail);
  logs.follow = opts().projectLogsFollow ? dc::Follow::Yes : dc::Follow::No;
  // Colour is decided by standard output, where the logs are shown, so a redirected run isn't
  // coloured merely because standard error is a terminal.
  logs.colour = term::stdout_colour() == term::Colour::On ? dc::LogColour::On : dc::LogColour::Off;
  return composeStepResult(p.service->Logs(p.project, logs));
}

namespace {

void printOperations(const std::vector<std::string>& operations) {
  for (const auto& op : operations) fmt::print("{}\n", printable_or_quoted(op));
}

// Shared by the migrate and sync documents so that both name the central files with the same three
// keys.
void addCentralPaths(json::Value& out, const projects::CentralPaths& central) {
  out["config_dir"] = central.ConfigDir;
  out["env_file"] = central.EnvFile;
  out["compose_file"] = central.ComposeFile;
}

// With --json the operations are part of the single document; otherwise they come first, one per
// line, followed by a closing line that differs for a dry run.
Status printProjectMigrate(const projects::MigrateResult& r) {
  if (opts().json) {
    json::Value out = json::Value::object();  // projectMigrateOutput
    out["project"] = r.Project;
    out["path"] = r.Path;
    addCentralPaths(out, r.Central);
    out["dry_run"] = r.DryRun;
    out["removed_local"] = r.RemovedLocal;
    out["operations"] = r.Operations;
    printJSON(out);
    return {};
  }
  printOperations(r.Operations);
  // The closing line must not claim a migration after a dry run, so it is chosen from the result's
  // own DryRun and not from the flag.
  if (r.DryRun) {
    fmt::print("Dry run complete for project '{}'.\n", printable_or_quoted(r.Project));
  } else {
    fmt::print("Project '{}' migrated to {}.\n", printable_or_quoted(r.Project),
               printable_or_quoted(r.Central.ConfigDir));
  }
  return {};
}

Status printProjectSync(const projects::SyncResult& r) {
  if (opts().json) {
    json::Value out = json::Value::object();  // projectSyncOutput
    out["project"] = r.Project;
    out["path"] = r.Path;
    addCentralPaths(out, r.Central);
    out["migrated"] = r.Migrated;
    out["operations"] = r.Operations;
    printJSON(out);
    return {};
  }
  printOperations(r.Operations);
  fmt::print("Project '{}' is synced for {}.\n", printable_or_quoted(r.Project), printable_or_quoted(r.Path));
  return {};
}

}  // namespace

Status runProjectMigrate(const Args&) {
  VESK_TRY_ASSIGN(projects::Identity identity, projects::resolveProjectIdentity(opts().projectPath));
  // The flags are copied into a value here, so migrateProject gets what it needs as arguments.
  // SkipRecord stays false because this command also records the checkout as the active one, as
  // its help says.
  projects::MigrateOptions options{.DryRun = opts().migrateDryRun,
                                   .Force = opts().migrateForce,
                                   .RemoveLocal = opts().migrateRemoveLocal,
                                   .SkipRecord = false};
  VESK_TRY_ASSIGN(projects::MigrateResult result, projects::migrateProject(identity, options));
  return printProjectMigrate(result);
}

Status runProjectSync(const Args&) {
  VESK_TRY_ASSIGN(projects::Identity identity, projects::resolveProjectIdentity(opts().projectPath));
  // Takes the identity alone: sync has no flags of its own, and --path has already been used to
  // find the checkout.
  VESK_TRY_ASSIGN(projects::SyncResult result, projects::syncProject(identity));
  return printProjectSync(result);
}

namespace {

// Filled by position in runProjectSwitch, so the order of the fields matters: the first five are
// all strings, and two swapped ones would still compile.
struct SwitchResult {
  std::string Project;
  std::string Path;
  std::string PreviousPath;  // empty: no record before
  std::string ConfigDir;
  std::string EnvFile;
  std::vector<std::string> ComposeFiles;
  std::vector<std::string> Operations;
};

Status printProjectSwitch(const SwitchResult& r) {
  if (opts().json) {
    json::Value out = json::Value::object();  // projectSwitchOutput
    out["project"] = r.Project;
    out["path"] = r.Path;
    // The key is missing when there was no earlier record, so a reader must not expect it on a
    // project's first switch.
    if (!r.PreviousPath.empty()) out["previous_path"] = r.PreviousPath;
    out["config_dir"] = r.ConfigDir;
    out["env_file"] = r.EnvFile;
    out["compose_files"] = r.ComposeFiles;
    out["operations"] = r.Operations;
    printJSON(out);
    return {};
  }
  // An earlier record with the same path is no move. Going from /src/shop to /src/shop-x prints
  // "Switched project", while running switch again in /src/shop-x prints that the project is
  // running from there. Both lines go to standard error, and the operations are shown only in the
  // JSON.
  if (!r.PreviousPath.empty() && r.PreviousPath != r.Path) {
    fmt::print(stderr, "Switched project '{}' from {} to {}.\n", r.Project, r.PreviousPath, r.Path);
  } else {
    fmt::print(stderr, "Project '{}' is running from {}.\n", r.Project, r.Path);
  }
  return {};
}

}  // namespace

Status runProjectSwitch(const Args&) {
  VESK_TRY_ASSIGN(projects::Identity identity, projects::resolveProjectIdentity(opts().projectPath));
  // Read before anything is changed, because the record written at the end replaces the path that
  // the report needs as the previous one.
  VESK_TRY_ASSIGN(projects::ProjectRecord previous, projects::readProjectRecord(identity.Name));
  // Sync comes before the configuration is resolved, since it may move a checkout-local layout to
  // the central one; resolving first could pick up the files from before the move.
  VESK_TRY_ASSIGN(projects::SyncResult synced, projects::syncProject(identity));
  VESK_TRY_ASSIGN(projects::Config config, projects::resolveProjectConfigForIdentity(identity));
  // Starts::Yes has the target checked before the running stack is stopped, so a checkout that
  // would be refused doesn't take the project down.
  VESK_TRY_ASSIGN(ComposeProject p, openComposeProject(std::move(config), eventProcessor(), Starts::Yes));
  // The Compose project is named after the project, so this stops whichever
  // checkout it was started from, services only it defines included; its
  // volumes stay for the target. Every checkout shares the image names, so
  // the images are built again from this one's files.
  VESK_TRY(composeStepResult(p.service->SwitchCheckout(p.project)));
  VESK_TRY_ASSIGN(std::string configDir, paths::Project(identity.Name).wrap_error("resolving project config dir"));
  // Recorded only after the switch has succeeded; if SwitchCheckout fails, the earlier active path
  // stays on record.
  VESK_TRY_ASSIGN(std::string recorded,
                  projects::recordProjectActivePath(identity, configDir, projects::DryRun::No));
  synced.Operations.push_back(recorded);
  // The configuration is read through p because the local config was moved into it. Without an
  // earlier record the previous path is passed as empty, which the printer takes as no record.
  return printProjectSwitch({identity.Name, identity.Path, previous.Found ? previous.Record.ActivePath : "",
                             configDir, p.config.EnvFile, p.config.ComposeFiles, std::move(synced.Operations)});
}

Status runProjectURL(const Args&) {
  VESK_TRY_ASSIGN(projects::CurrentEnv env, projects::readCurrentProjectEnv(opts().projectPath));
  // One lookup serves both forms: --db only changes which variable is read from the env file, and
  // its value is printed under "url" in the JSON either way.
  VESK_TRY_ASSIGN(std::string url, projects::configuredValue(env, opts().urlDB ? "DATABASE_URL" : "APP_URL"));
  if (opts().json) {
    json::Value out = json::Value::object();
    // Present only when the directory belongs to a fork, so the key also tells a reader which of
    // the two was found.
    if (!env.ForkID.empty()) out["fork"] = env.ForkID;
    out["url"] = url;
    printJSON(out);
    return {};
  }
  fmt::print("{}\n", url);
  return {};
}

namespace {

// Keeps the key in the document with a null value when there is nothing to show, so readers find
// the same keys on every run.
json::Value nullable(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

void printProjectInit(const projects::InitResult& r) {
  if (opts().json) {
    json::Value out = json::Value::object();  // projectInitOutput
    out["project"] = r.Project;
    out["url"] = r.URL;
    out["path"] = r.Path;
    out["service"] = r.Routed.Service;
    out["port"] = r.Routed.Port;
    out["database"] = nullable(r.Database);
    out["bucket"] = nullable(r.Bucket);
    out["dry_run"] = r.DryRun;
    json::Value files = json::Value::array();
    for (const auto& f : r.Files) files.push_back(json::Value{{"path", f.Path}, {"status", f.Status}});
    out["files"] = std::move(files);
    out["notes"] = r.Notes;
    printJSON(out);
    return;
  }
  if (r.DryRun) fmt::print("Dry run \u2014 no changes made.\n\n");
  fmt::print("Project: {}\nURL:     {}\nRoutes:  {} port {}\n", printable_or_quoted(r.Project),
             printable_or_quoted(r.URL), printable_or_quoted(r.Routed.Service), r.Routed.Port);
  // Text output writes "none" where the JSON has null.
  fmt::print("Database: {}\nBucket:   {}\n", printable_or_quoted(r.Database.value_or("none")),
             printable_or_quoted(r.Bucket.value_or("none")));
  fmt::print("Files:\n");
  // The status is padded to 15 characters so that the paths line up in a column.
  for (const auto& f : r.Files) fmt::print("  {:<15} {}\n", f.Status, printable_or_quoted(f.Path));
  if (!r.Notes.empty()) fmt::print("Notes:\n");
  for (const auto& note : r.Notes) fmt::print("  - {}\n", printable_or_quoted(note));
  if (!r.DryRun) fmt::print("Project '{}' is ready; start it with 'vesk project up'.\n", printable_or_quoted(r.Project));
}

void printProjectLs(const std::vector<projects::ProjectSummary>& list) {
  if (opts().json) {
    json::Value out = json::Value::array();  // projectLsOutput
    for (const auto& p : list) {
      json::Value item = json::Value::object();
      item["name"] = p.Name;
      item["path"] = p.Path;
      item["url"] = p.URL;
      // Three states: true, false, or null when it isn't known whether the project runs. A reader
      // must not take null for stopped.
      item["running"] = p.Running ? json::Value(*p.Running) : json::Value(nullptr);
      item["database"] = nullable(p.Database);
      item["bucket"] = nullable(p.Bucket);
      item["forks"] = p.Forks;
      out.push_back(std::move(item));
    }
    printJSON(out);
    return;
  }
  // The hint goes to standard error, so standard output stays empty when there are no projects;
  // with --json an empty array is printed instead.
  if (list.empty()) {
    std::fputs("No vesk projects.\n", stderr);
    return;
  }
  // The headings are an ordinary first row, so they count towards the column widths. Each row
  // added below must have the same seven cells in the same order.
  std::vector<std::vector<std::string>> rows{{"NAME", "STATE", "URL", "DATABASE", "BUCKET", "FORKS", "PATH"}};
  for (const auto& p : list) {
    std::string forks;
    // Joins the fork IDs with commas and no spaces, so two forks a and b show as "a,b" in one
    // cell.
    for (const auto& id : p.Forks) forks += (forks.empty() ? "" : ",") + id;
    // The outer test asks whether the state is known at all, and only then is the value read;
    // dereferencing an empty optional would be undefined.
    rows.push_back({p.Name, !p.Running ? "unknown" : *p.Running ? "running" : "stopped", p.URL, p.Database.value_or("-"),
                    p.Bucket.value_or("-"), forks.empty() ? "-" : forks, p.Path.empty() ? "-" : p.Path});
  }
  // One width per column, raised to the longest cell. With the names "shop" and "blog-app" the
  // first column becomes 8 wide, so "shop" gets four spaces of padding and then the two that
  // separate columns.
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    // The last cell isn't padded, so lines don't end in spaces and a long path widens no other
    // row.
    for (size_t i = 0; i < row.size(); ++i)
      line += i + 1 == row.size() ? row[i] : fmt::format("{:<{}}  ", row[i], width[i]);
    fmt::print("{}\n", line);
  }
}

}  // namespace

Status runProjectInit(const Args&) {
  const Options& o = opts();
  // The port stays text here, so initProject sees a bad value as typed. The two negative or
  // optional switches are turned into enums: a database is wanted unless --no-db is given, a
  // bucket only with --bucket.
  projects::InitOptions options{
      .Dir = o.projectPath,
      .Name = o.initName,
      .Service = o.initService,
      .Port = o.initPort,
      .Database = o.initNoDB ? projects::WithDatabase::No : projects::WithDatabase::Yes,
      .Bucket = o.initBucket ? projects::WithBucket::Yes : projects::WithBucket::No,
      .Force = o.initForce ? install::Force::Yes : install::Force::No,
      .DryRun = o.initDryRun ? install::DryRun::Yes : install::DryRun::No,
  };
  // The stack check is passed as a callback, so initProject decides when to run it, and the bucket
  // store is supplied from outside in the same way.
  projects::InitHooks hooks{.stackGate = [] { return checkVeskStackRunning(); },
                            .store = buckets::StackConnector()};
  VESK_TRY_ASSIGN(projects::InitResult result, projects::initProject(options, hooks));
  // The report is printed before the conflict is returned, so the user sees the state of each file
  // even when the command then ends with an error.
  printProjectInit(result);
  return result.Conflict;
}

Status runProjectLs(const Args&) {
  // One engine listing tells which projects run; without an engine the
  // records are still worth showing.
  std::optional<std::set<std::string>> names;
  // The lambda is called on the spot so that a failure inside it ends up in running; written
  // directly in the function, VESK_TRY_ASSIGN would end the whole command when no engine answers.
  auto running = [&]() -> Result<std::vector<dc::ProjectStatus>> {
    VESK_TRY_ASSIGN(auto service, dc::NewService(dc::AssumeYes::No, dc::Display::None));
    return service->RunningProjects();
  }();
  if (running.ok()) {
    // The set is created even if nothing runs, because an empty set means no project is running
    // while no set means it isn't known.
    names.emplace();
    for (const auto& p : *running) names->insert(p.Name);
  } else {
    // Only a warning on standard error: the command goes on, and with --json the document on
    // standard output is unaffected.
    fmt::print(stderr, "Warning: cannot tell which projects run: {}\n", running.error().message());
  }
  VESK_TRY_ASSIGN(std::vector<projects::ProjectSummary> list, projects::listProjects(names));
  printProjectLs(list);
  return {};
}

void addProjectCommands(Command& root) {
  Options& o = opts();
  Command& project = root.add(
      {.use = "project", .summary = "Manage a vesk project's compose stack", .long_help = kProjectLong});
  // Inherited, so the subcommands share one --path and one variable; the handlers read projectPath
  // without knowing where the flag was given.
  project.flag("path", 0, &o.projectPath, "Path to the vesk project directory", FlagScope::Inherited,
               ValueHint::Directory);
  project.add({
      .use = "down",
      .summary = "Stop a project's compose stack",
      .long_help = kProjectDownLong,
      .handler = runProjectDown,
  });
  // The fork group hangs below project, which makes its commands "vesk project fork ...".
  addForkCommands(project);
  // add returns the command it has just created, so the flags chained after it belong to init. Its
  // --force and --dry-run fill variables separate from those of migrate, and setting one pair
  // doesn't affect the other.
  project
      .add({
          .use = "init",
          .summary = "Set a checkout up as a vesk project in one step",
          .long_help = kProjectInitLong,
          .rule = ArgRule::none(),
          .handler = runProjectInit,
      })
      .flag("name", 0, &o.initName, "Project name when there is no vesk.yml yet")
      .flag("service", 0, &o.initService, "Service to route (default: the only one)")
      .flag("port", 0, &o.initPort, "Container port to route (default: the service's first)")
      .flag("no-db", 0, &o.initNoDB, "Provision no database")
      .flag("bucket", 0, &o.initBucket, "Provision a bucket too")
      .flag("force", 0, &o.initForce, "Replace central generated files that differ")
      .flag("dry-run", 0, &o.initDryRun, "Report what would be done without writing or provisioning");
  // Both flags fill variables that runProjectLogs reads when it builds its log options.
  project
      .add({
          .use = "logs [service]",
          .summary = "Show logs from a project's compose stack",
          .long_help = kProjectLogsLong,
          .handler = runProjectLogs,
      })
      .flag("tail", 0, &o.projectLogsTail, "Show only the last N lines")
      .flag("follow", 'f', &o.projectLogsFollow, "Stream new log entries");
  project.add({
      .use = "ls",
      .summary = "List every project this machine knows",
      .long_help = kProjectLsLong,
      .rule = ArgRule::none(),
      .handler = runProjectLs,
  });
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
  // At most one argument is accepted, which matches runProjectRebuild: it looks at args[0] only.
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
  // The switch between web address and connection string is this one flag, read by runProjectURL.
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
