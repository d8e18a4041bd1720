// vesk up, vesk down and vesk status: the shared stack's lifecycle.
#include <fmt/format.h>

#include <cstdio>

#include "cli/frame.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/stack_report.h"
#include "dockercompose/service.h"
#include "support/json_out.h"
#include "support/term.h"

namespace vesk::cli {

namespace dc = vesk::dockercompose;


Status runUp(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  auto svc = dc::NewService(dc::AssumeYes::No, eventProcessor());
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  if (Status st = (*svc)->Up(*project); !st)
    return dc::IsLoadError(st.error()) ? st.error().wrap("loading project") : st;
  std::fputs("Stack is up.\n", stderr);
  return {};
}

Status runDown(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  if (opts().downVolumes && !opts().downYes) {
    std::fputs("This will permanently delete all data in vesk volumes (databases, buckets, cache).\n", stderr);
    std::fputs("Type 'yes' to confirm: ", stderr);
    std::fflush(stderr);
    auto line = term::read_line();
    if (!line.ok()) return line.error().wrap("reading confirmation");
    if (term::trim(*line) != "yes") {
      std::fputs("Aborted.\n", stderr);
      return {};
    }
  }
  auto svc = dc::NewService(opts().downYes ? dc::AssumeYes::Yes : dc::AssumeYes::No, eventProcessor());
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  auto remove = opts().downVolumes ? dc::RemoveVolumes::Yes : dc::RemoveVolumes::No;
  if (Status st = (*svc)->Down(*project, remove); !st)
    return dc::IsLoadError(st.error()) ? st.error().wrap("loading project") : st;
  std::fputs("Stack is down.\n", stderr);
  return {};
}

Status runStatus(const Args&) {
  if (Status st = checkInstalled(); !st) return st;
  auto svc = dc::NewService(dc::AssumeYes::No, dc::Display::None);
  if (!svc.ok()) return svc.error();
  auto project = (*svc)->LoadProject();
  if (!project.ok()) return project.error().wrap("loading project");
  auto services = (*svc)->Status(*project);
  if (!services.ok()) return services.error();
  auto projects = (*svc)->RunningProjects();
  if (!projects.ok()) return projects.error();

  if (opts().json) {
    std::string doc = statusJSON(*services, *projects);
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    std::fflush(stdout);
    if (!overallHealthy(*services)) return Error::exit_status(1);
    return {};
  }
  Colour colour = term::stdout_is_terminal() ? Colour::On : Colour::Off;
  std::string report = statusText(*services, *projects, colour);
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  std::string summary = statusSummary(*services);
  std::fputs(summary.c_str(), stderr);
  if (!summary.empty() || !overallHealthy(*services)) return Error::exit_status(1);
  return {};
}

}  // namespace vesk::cli
