/*
 * Turns service and project statuses that the caller has already collected into three reports: a
 * JSON document, a text listing and a one-line summary. The functions share no state and print
 * nothing; each builds a string and leaves the output to the caller. The text listing sends every
 * row through line(), with the symbol and label helpers filling its columns. The JSON path skips
 * those helpers and copies the status fields unchanged, so rewording a label does not affect
 * scripts that read the JSON.
 */
#include "cli/stack_report.h"

#include <fmt/format.h>

#include "support/json_out.h"

namespace vesk::cli {

namespace dc = vesk::dockercompose;

namespace {

using term::paint;

constexpr const char* kCheck = "\u2713";
constexpr const char* kHourglass = "\u23f3";
constexpr const char* kWarning = "\u26a0";
constexpr const char* kCross = "\u2717";

// Symbol for a status word; anything unrecognised counts as healthy.
std::string symbolFor(const std::string& status, Colour colour) {
  if (status == dc::kStatusStarting) return paint(kHourglass, 33, colour);
  if (status == dc::kStatusUnhealthy) return paint(kWarning, 31, colour);
  if (status == dc::kStatusDown) return paint(kCross, 31, colour);
  return paint(kCheck, 32, colour);
}

// Shows the three container states that tell a user something as they are and folds the rest, the
// empty string included, into one phrase: "exited" stays "exited", while "created" becomes "not
// running".
std::string formatDownLabel(const std::string& state) {
  if (state == "dead" || state == "exited" || state == "restarting") return state;
  return "not running";
}

std::string formatHealthyLabel(const std::string& health) {
  return health == "healthy" ? "running (healthy)" : "running";
}

// Status decides first; State and Health only refine the wording. A down service is described by
// its State, and one that is neither starting, unhealthy nor down by its Health.
std::string formatRunningLabel(const dc::ServiceStatus& s) {
  if (s.Status == dc::kStatusStarting) return "starting";
  if (s.Status == dc::kStatusUnhealthy) return "unhealthy";
  if (s.Status == dc::kStatusDown) return formatDownLabel(s.State);
  return formatHealthyLabel(s.Health);
}

// The name is padded on the right to width, which the inner {} takes from the argument after it.
// With width 8, "mail" gets four spaces and then the two fixed ones. The symbol stays outside the
// padded field, so colouring it cannot shift the columns.
std::string line(const std::string& symbol, const std::string& name, size_t width,
                 const std::string& label) {
  return fmt::format("  {} {:<{}}  {}\n", symbol, name, width, label);
}

// An unhealthy container settles the symbol at once, whereas a starting one is only remembered,
// because an unhealthy container may still follow it in the list.
std::string projectSymbol(const dc::ProjectStatus& p, Colour colour) {
  bool starting = false;
  for (const auto& c : p.Containers) {
    if (c.Status == dc::kStatusUnhealthy) return paint(kWarning, 31, colour);
    if (c.Status == dc::kStatusStarting) starting = true;
  }
  return starting ? paint(kHourglass, 33, colour) : paint(kCheck, 32, colour);
}

std::string projectServiceSummary(const dc::ProjectStatus& p, Colour colour) {
  std::string out;
  for (const auto& c : p.Containers) {
    if (!out.empty()) out += ", ";
    out += symbolFor(c.Status, colour) + " " + c.Service;
  }
  return out;
}

}  // namespace

bool overallHealthy(const std::vector<dc::ServiceStatus>& services) {
  for (const auto& s : services)
    if (s.Status != dc::kStatusHealthy) return false;
  return true;
}

std::string statusJSON(const std::vector<dc::ServiceStatus>& services,
                       const std::vector<dc::ProjectStatus>& projects) {
  json::Value doc = json::Value::object();
  doc["overall_healthy"] = overallHealthy(services);
  // Created before the loop so that an empty list is written as [] and the key is present either
  // way.
  doc["services"] = json::Value::array();
  for (const auto& s : services) {
    json::Value v = json::Value::object();
    v["name"] = s.Name;
    v["state"] = s.State;
    v["health"] = s.Health;
    v["status"] = s.Status;
    doc["services"].push_back(std::move(v));
  }
  doc["projects"] = json::Value::array();
  for (const auto& p : projects) {
    json::Value pv = json::Value::object();
    pv["name"] = p.Name;
    pv["containers"] = json::Value::array();
    for (const auto& c : p.Containers) {
      json::Value cv = json::Value::object();
      cv["name"] = c.Name;
      cv["service"] = c.Service;
      cv["state"] = c.State;
      cv["health"] = c.Health;
      cv["status"] = c.Status;
      pv["containers"].push_back(std::move(cv));
    }
    doc["projects"].push_back(std::move(pv));
  }
  return json::encode(doc, json::Layout::Indent2) + "\n";
}

std::string statusText(const std::vector<dc::ServiceStatus>& services,
                       const std::vector<dc::ProjectStatus>& projects, Colour colour) {
  std::string out = "Vesk services\n";
  size_t width = 0;
  for (const auto& s : services) width = std::max(width, s.Name.size());
  for (const auto& s : services) out += line(symbolFor(s.Status, colour), s.Name, width, formatRunningLabel(s));

  out += "\nProjects\n";
  if (projects.empty()) return out + "  none running\n";
  // Projects get a column width of their own, so a long service name does not widen this section.
  width = 0;
  for (const auto& p : projects) width = std::max(width, p.Name.size());
  for (const auto& p : projects)
    out += line(projectSymbol(p, colour), p.Name, width, projectServiceSummary(p, colour));
  return out;
}

// Reports only the most urgent group: down, then unhealthy, then starting. With five services, two
// down, one unhealthy and one starting, the text names the two and the one and leaves out the
// starting service. With two down and none unhealthy it reads "2 of 5 services not running".
std::string statusSummary(const std::vector<dc::ServiceStatus>& services) {
  int s = 0, d = 0, u = 0;
  for (const auto& svc : services) {
    if (svc.Status == dc::kStatusStarting) ++s;
    if (svc.Status == dc::kStatusDown) ++d;
    if (svc.Status == dc::kStatusUnhealthy) ++u;
  }
  int n = static_cast<int>(services.size());
  if (d >= 1 && u >= 1)
    return fmt::format(
        "{} service(s) not running, {} unhealthy. Run 'vesk up'; check logs for unhealthy services.\n", d, u);
  if (d >= 1) return fmt::format("{} of {} services not running. Run 'vesk up' to start them.\n", d, n);
  if (u >= 1)
    return fmt::format(
        "{} services unhealthy. Check logs with 'docker compose -f ~/.config/vesk/compose.yml logs <service>'.\n",
        u);
  if (s >= 1) return "Some services are still starting. Re-run in a few seconds.\n";
  return "";
}

}  // namespace vesk::cli
