// vesk up, vesk down and vesk status: the shared stack's lifecycle.
#include "cli/groups.h"
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "cli/frame.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/stack_report.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "support/json_out.h"
#include "support/strings.h"
#include "support/term.h"

namespace vesk::cli {

namespace dc = vesk::dockercompose;

namespace {

// Runs the shared stack's up, down and status commands. Each handler checks the installation,
// builds a service from the stack environment, loads the project and only then acts on it, and a
// failure at any step returns before the later ones run. Confirmations and prompts go to standard
// error, while the status report goes to standard output, so the report can be piped or discarded
// separately. The handlers share the options object, whose flags are bound when the commands are
// registered.
Result<std::unique_ptr<dc::Service>> newStackService(dc::AssumeYes assume_yes, dc::Display display) {
  auto env = stackEnvironment();
  if (!env.ok()) return env.error();
  return dc::NewService(assume_yes, display, std::move(env).value());
}

}  // namespace

Status runUp(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  auto svc = newStackService(dc::AssumeYes::No, eventProcessor());
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  VESK_TRY_ASSIGN(std::string record, paths::StackUp());
  // The operation can itself report a load error, so that case gets the same "loading project"
  // prefix as a failed LoadProject above. Other errors pass through unchanged.
  if (Status st = (*svc)->UpUnlessUnchanged(*project, record); !st)
    return dc::IsLoadError(st.error()) ? st.error().wrap("loading project") : st;
  // Written to standard error because standard output carries the JSON progress lines under
  // --json.
  std::fputs("Stack is up.\n", stderr);
  return {};
}

// Confirmation comes before the service is built, so declining leaves the stack untouched. Without
// --volumes there is no prompt here.
Status runDown(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  if (opts().downVolumes && !opts().downYes) {
    // The databases and buckets are bind mounts, which -v never touches;
    // only Docker volumes go, and the prompt must not promise more.
    std::string data;
    // An empty VESK_DATA_DIR counts as unset: "/srv/vesk" is shown as it is, while "" falls
    // through to paths::Data(). The null test must come first, since getenv returns null for a
    // missing variable.
    if (const char* set = std::getenv("VESK_DATA_DIR"); set && *set) {
      data = set;
    } else {
      VESK_TRY_ASSIGN(data, paths::Data());
    }
    fmt::print(stderr,
               "This will permanently delete the stack's Docker volumes (the cache's data and any volume "
               "compose.local.yml adds).\nDatabases and buckets under {} are kept.\n",
               data);
    std::fputs("Type 'yes' to confirm: ", stderr);
    // The prompt has no newline, so it is flushed to be visible before the read blocks.
    std::fflush(stderr);
    auto line = term::read_line();
    if (!line.ok()) return line.error().wrap("reading confirmation");
    // Only surrounding whitespace is forgiven: " yes " goes ahead, while "y", "YES" and an empty
    // line abort. Aborting returns success, not an error.
    if (strings::trim_space(*line) != "yes") {
      std::fputs("Aborted.\n", stderr);
      return {};
    }
  }
  // --yes is passed on to the service even without --volumes. An answer typed at the prompt above
  // is not: the service still gets AssumeYes::No.
  auto svc = newStackService(opts().downYes ? dc::AssumeYes::Yes : dc::AssumeYes::No, eventProcessor());
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  // Reaching this point with --volumes means the user typed yes or passed --yes.
  auto remove = opts().downVolumes ? dc::RemoveVolumes::Yes : dc::RemoveVolumes::No;
  if (Status st = (*svc)->Down(*project, remove); !st)
    return dc::IsLoadError(st.error()) ? st.error().wrap("loading project") : st;
  std::fputs("Stack is down.\n", stderr);
  return {};
}

// The result doubles as a health check, so an unhealthy stack gives exit status 1 even though the
// queries succeeded and the report was printed.
Status runStatus(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  // Unlike up and down, this passes no event processor, as the report is the output that matters.
  auto svc = newStackService(dc::AssumeYes::No, dc::Display::None);
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  auto services = (*svc)->Status(*project);
  if (!services.ok()) return services.error();
  // Both queries finish before anything is written, so a failure in either leaves standard output
  // empty instead of holding half a report.
  auto projects = (*svc)->RunningProjects();
  if (!projects.ok()) return projects.error();

  if (opts().json) {
    std::string doc = statusJSON(*services, *projects);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
    // Checked after the document is written and flushed, so a script still receives the full JSON
    // along with exit status 1.
    if (!overallHealthy(*services)) return Error::exit_status(1);
    return {};
  }
  std::string report = statusText(*services, *projects, term::stdout_colour());
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  // The summary goes to standard error and so stays visible under 'vesk status >/dev/null'. When
  // it is empty, nothing is printed.
  std::string summary = statusSummary(*services);
  std::fputs(summary.c_str(), stderr);
  // A non-empty summary is enough for exit status 1, even if overallHealthy returns true.
  if (!summary.empty() || !overallHealthy(*services)) return Error::exit_status(1);
  return {};
}

namespace {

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

constexpr const char* kDownLong =
    R"(Stop and remove the shared vesk stack.

Containers and networks are removed; volumes are kept. Databases and
buckets live in <home>/data (~/.config/vesk/data by default), which down
never removes, with or without --volumes.

USAGE
  vesk down [--volumes] [--yes]

OPTIONS
  -v, --volumes   Also remove the stack's Docker volumes: the cache's data
                  and any volume compose.local.yml adds. This permanently
                  deletes them and asks for confirmation first. Databases
                  and buckets under <home>/data are kept.
      --yes       Skip the confirmation prompt.

EXAMPLES
  vesk down
  vesk down --volumes --yes)";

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

}  // namespace

void addStackCommands(Command& root) {
  // The flags below keep addresses inside this shared object, which runDown reads back through
  // opts().
  Options& o = opts();
  root.add({.use = "down", .summary = "Stop and remove the vesk stack", .long_help = kDownLong, .handler = runDown})
      .flag("volumes", 'v', &o.downVolumes, "Also remove Docker volumes (databases and buckets are kept)")
      .flag("yes", 0, &o.downYes, "Skip confirmation prompt");
  // The ps alias leads to the same handler, so 'vesk ps --json' and 'vesk status --json' behave
  // alike.
  root.add({
      .use = "status",
      .aliases = {"ps"},
      .summary = "Show vesk stack status",
      .long_help = kStatusLong,
      .handler = runStatus,
  });
  root.add({.use = "up", .summary = "Start the vesk stack", .long_help = kUpLong, .handler = runUp});
}

}  // namespace vesk::cli
