#pragma once
// The model of a loaded Compose project: what the program needs of it.
#include <map>
#include <string>
#include <vector>

#include "support/error.h"

namespace vesk::dockercompose {

struct ServiceConfig {
  std::string name;
  bool has_build = false;     // declares a build section
  std::string image;          // empty when not set
  std::string pull_policy;    // empty when not set
};

struct Project {
  std::string name;
  std::string working_dir;              // empty: the directory of the first file
  std::vector<std::string> files;       // in load order
  std::vector<std::string> env_files;
  std::map<std::string, ServiceConfig> services;  // services of the active profiles

  std::vector<std::string> service_names() const;  // sorted
};

// Reads the files and their service definitions, merged in order. Only
// what the program needs is read; the Compose command validates the rest
// when it runs.
Result<Project> loadProjectFiles(const std::string& name, const std::string& working_dir,
                                 const std::vector<std::string>& files,
                                 const std::vector<std::string>& env_files);

}  // namespace vesk::dockercompose
