/*
 * Reduces the engine's containers to status words and to one record per service. Containers are
 * matched to services by label, and the result follows the project's display order, so a service
 * without a container still appears, as down. That order is the loaded project's own or, lacking
 * one, is pieced together from the service keys of its files.
 */
#include "dockercompose/status.h"

#include <algorithm>
#include <map>
#include <set>

#include "dockercompose/yaml_file.h"

namespace vesk::dockercompose {

// State outranks health: an exited container last seen "healthy" is down. A running one without a
// health check has an empty health and counts as healthy.
std::string containerStatus(const std::string& state, const std::string& health) {
  if (state != "running") return kStatusDown;
  if (health == "starting") return kStatusStarting;
  if (health == "unhealthy") return kStatusUnhealthy;
  return kStatusHealthy;
}

bool hasVeskNetwork(const std::vector<std::string>& networks) {
  return std::find(networks.begin(), networks.end(), "vesk") != networks.end();
}

Result<std::vector<std::string>> serviceNamesFromFile(const std::string& path) {
  auto root = parseYAMLFile(path);
  if (!root.ok()) return root.error();
  std::vector<std::string> names;
  try {
    // A document that is no mapping, such as an empty file, yields no names rather than an error.
    if (!root->IsMap()) return names;
    for (const auto& kv : *root) {
      if (!kv.first.IsScalar() || kv.first.Scalar() != "services") continue;
      if (!kv.second.IsMap()) return names;
      for (const auto& svc : kv.second) names.push_back(svc.first.as<std::string>());
      return names;
    }
  } catch (const YAML::Exception& e) {
    return Error(path + ": " + e.msg);
  }
  return names;
}

std::vector<std::string> serviceNamesInOrder(const Project& project) {
  // A loaded project knows its order; only one made by hand needs its files read.
  if (!project.order.empty()) return project.order;
  std::vector<std::string> sorted = project.service_names();
  if (project.files.empty()) return sorted;
  std::vector<std::string> order;
  std::set<std::string> seen;
  // The first mention fixes a name's place: files listing web, db and then db, cache give web, db,
  // cache. A missing file is skipped, but any other failure gives up file order for sorted names.
  for (const auto& file : project.files) {
    auto names = serviceNamesFromFile(file);
    if (!names.ok()) {
      if (names.error().is_not_exist()) continue;
      return sorted;
    }
    // Only services of the loaded project: not those a profile leaves out.
    for (const auto& n : *names)
      if (project.services.count(n) != 0 && seen.insert(n).second) order.push_back(n);
  }
  for (const auto& n : sorted)
    if (seen.insert(n).second) order.push_back(n);
  return order;
}

std::string serviceOf(const docker::Container& container) {
  auto it = container.labels.find(kServiceLabel);
  return it == container.labels.end() ? "" : it->second;
}

std::vector<ServiceStatus> serviceStatuses(const Project& project, std::vector<docker::Container> containers) {
  // Sorting comes before pointers are taken, and it settles which container wins. Names compare as
  // text, so web-10 precedes web-2 and web-2 decides.
  std::sort(containers.begin(), containers.end(),
            [](const docker::Container& a, const docker::Container& b) { return a.name < b.name; });
  std::map<std::string, const docker::Container*> by_service;
  for (const auto& c : containers) by_service[serviceOf(c)] = &c;  // last one wins

  std::vector<ServiceStatus> out;
  for (const auto& name : serviceNamesInOrder(project)) {
    auto it = by_service.find(name);
    if (it == by_service.end()) {
      out.push_back({name, "", "", kStatusDown});
      continue;
    }
    const auto& c = *it->second;
    out.push_back({name, c.state, c.health, containerStatus(c.state, c.health)});
  }
  return out;
}

}  // namespace vesk::dockercompose
