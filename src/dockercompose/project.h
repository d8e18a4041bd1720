#pragma once
// The model of a loaded Compose project: what the program needs of it.
#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "dockercompose/runner.h"
#include "support/error.h"

namespace vesk::dockercompose {

// One entry of a service's ports, either syntax.
struct PortConfig {
  std::string target;     // container side: "3000" or a range "3000-3005"
  std::string published;  // host side, possibly a range; empty when none
  std::string protocol;   // "tcp" unless given
  YAML::Node entry;       // the resolved entry as written
};

struct ServiceConfig {
  std::string name;
  bool has_build = false;     // declares a build section
  std::string image;          // empty when not set
  std::string pull_policy;    // empty when not set
  std::vector<PortConfig> ports = {};
  std::vector<std::string> expose = {};  // "8080", "8080/tcp", "53/udp", ranges
  std::string network_mode = {};         // empty when not set
  std::string container_name = {};       // empty when not set
  std::vector<std::string> networks = {};  // the keys it attaches to, in order
  std::vector<std::pair<std::string, std::string>> labels = {};
  std::vector<std::string> environment = {};  // names the service sets
};

struct Project {
  std::string name;
  std::string working_dir;              // empty: the directory of the first file
  std::vector<std::string> files;       // in load order
  std::vector<std::string> env_files;
  std::map<std::string, ServiceConfig> services;  // services of the active profiles
  std::vector<std::string> order = {};       // their names in the files' order
  std::string declared_name = {};            // the files' top-level name, empty when none
  std::string env_name = {};                 // COMPOSE_PROJECT_NAME of the env files, empty when none
  std::vector<std::string> volumes = {};     // named volumes the project itself makes
  std::map<std::string, std::string> networks = {};  // network key -> the engine's name for it

  std::vector<std::string> service_names() const;  // sorted
};

// Reads the files as Compose does: merged in order (with "<<" merge keys
// and the !reset and !override tags), services' extends applied, interpolated from the environment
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
