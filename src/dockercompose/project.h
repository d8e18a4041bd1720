#pragma once
// The model of a loaded Compose project: what the program needs of it.
#include <map>
#include <string>
#include <vector>

#include "dockercompose/runner.h"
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

// Reads the files as Compose does: merged in order (with "<<" merge keys
// and the !reset and !override tags), interpolated from the environment
// Compose will see (ours with environment set over it) and the env files
// (else the project directory's .env), included files loaded in turn, and
// services outside the active profiles (COMPOSE_PROFILES) left out. What
// the program does not use is not checked; the Compose command validates
// it when it runs. A project without services is an error.
Result<Project> loadProjectFiles(const std::string& name, const std::string& working_dir,
                                 const std::vector<std::string>& files,
                                 const std::vector<std::string>& env_files,
                                 const Environment& environment = {});

}  // namespace vesk::dockercompose
