#include "dockercompose/project.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "dockercompose/yaml_file.h"
#include "support/fs.h"

namespace vesk::dockercompose {
namespace {


std::set<std::string> activeProfiles() {
  std::set<std::string> out;
  const char* env = std::getenv("COMPOSE_PROFILES");
  std::string s = env ? env : "";
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string p = s.substr(i, j - i);
    if (!p.empty()) out.insert(p);
    i = j + 1;
  }
  return out;
}

struct Loader {
  std::map<std::string, ServiceConfig> services;
  std::map<std::string, std::vector<std::string>> profiles;
  int depth = 0;

  Status load(const std::string& path) {
    auto root = parseYAMLFile(path);
    if (!root.ok()) return root.error();
    if (!root->IsMap()) return {};
    try {
      if (auto inc = (*root)["include"]; inc && inc.IsSequence() && depth < 8) {
        for (const auto& item : inc) {
          std::vector<std::string> paths;
          if (item.IsScalar()) paths.push_back(item.as<std::string>());
          if (item.IsMap() && item["path"]) {
            if (item["path"].IsScalar()) paths.push_back(item["path"].as<std::string>());
            if (item["path"].IsSequence())
              for (const auto& p : item["path"]) paths.push_back(p.as<std::string>());
          }
          for (const auto& p : paths) {
            ++depth;
            Status st = load(p.starts_with("/") ? p : fs::join(fs::dir_name(path), p));
            --depth;
            if (!st) return st;
          }
        }
      }
      auto svcs = (*root)["services"];
      if (!svcs || !svcs.IsMap()) return {};
      for (const auto& kv : svcs) {
        auto name = kv.first.as<std::string>();
        auto& svc = services[name];
        svc.name = name;
        const auto& def = kv.second;
        if (!def.IsMap()) continue;
        if (def["build"]) svc.has_build = true;
        if (def["image"] && def["image"].IsScalar()) svc.image = def["image"].as<std::string>();
        if (def["pull_policy"] && def["pull_policy"].IsScalar())
          svc.pull_policy = def["pull_policy"].as<std::string>();
        if (def["profiles"] && def["profiles"].IsSequence()) {
          auto& ps = profiles[name];
          ps.clear();
          for (const auto& p : def["profiles"]) ps.push_back(p.as<std::string>());
        }
      }
    } catch (const YAML::Exception& e) {
      return Error(path + ": " + e.msg);
    }
    return {};
  }
};

}  // namespace

std::vector<std::string> Project::service_names() const {
  std::vector<std::string> out;
  for (const auto& [svc_name, _] : services) out.push_back(svc_name);
  return out;
}

Result<Project> loadProjectFiles(const std::string& name, const std::string& working_dir,
                                 const std::vector<std::string>& files,
                                 const std::vector<std::string>& env_files) {
  Project project;
  project.name = name;
  project.working_dir = working_dir;
  for (const auto& f : files) {
    auto abs = fs::absolute(f);
    if (!abs.ok()) return abs.error();
    project.files.push_back(*abs);
  }
  for (const auto& e : env_files) {
    auto abs = fs::absolute(e);
    if (!abs.ok()) return abs.error();
    auto kind = fs::kind_of(*abs);
    if (kind.ok() && *kind == fs::Kind::Missing) return Error("couldn't find env file: " + *abs, ENOENT);
    project.env_files.push_back(*abs);
  }
  if (project.files.empty()) return Error("no configuration file provided: not found", ENOENT);

  Loader loader;
  for (const auto& f : project.files) {
    if (Status st = loader.load(f); !st) return st.error();
  }
  auto active = activeProfiles();
  for (auto& [svc_name, svc] : loader.services) {
    auto it = loader.profiles.find(svc_name);
    bool enabled = it == loader.profiles.end() || it->second.empty() || active.count("*") != 0 ||
                   std::any_of(it->second.begin(), it->second.end(),
                               [&](const std::string& p) { return active.count(p) != 0; });
    if (enabled) project.services[svc_name] = svc;
  }
  return project;
}

}  // namespace vesk::dockercompose
