#pragma once
// Status records of the shared stack and of projects on its network.
#include <string>
#include <vector>

#include "docker/engine.h"
#include "dockercompose/project.h"
#include "support/error.h"

namespace vesk::dockercompose {

inline constexpr const char* kStatusHealthy = "healthy";
inline constexpr const char* kStatusStarting = "starting";
inline constexpr const char* kStatusUnhealthy = "unhealthy";
inline constexpr const char* kStatusDown = "down";

struct ServiceStatus {
  std::string Name;
  std::string State;   // empty when the service has no container
  std::string Health;  // empty without container or health check
  std::string Status;  // one of the four status words
};

struct ContainerStatus {
  std::string Name;
  std::string Service;
  std::string State;
  std::string Health;
  std::string Status;
};

struct ProjectStatus {
  std::string Name;
  std::vector<ContainerStatus> Containers;
};

// The status word for a container's state and health.
std::string containerStatus(const std::string& state, const std::string& health);

// Whether any of the network names is the shared network.
bool hasVeskNetwork(const std::vector<std::string>& networks);

// Service keys of one Compose file in document order (no interpolation, no
// merging). Read and parse errors are returned; errno kept for a missing file.
Result<std::vector<std::string>> serviceNamesFromFile(const std::string& path);

// Display order of the project's services: in the order the project's
// files list them, then any the files do not name (included ones); sorted
// names when a file cannot be read.
std::vector<std::string> serviceNamesInOrder(const Project& project);

inline constexpr const char* kProjectLabel = "com.docker.compose.project";
inline constexpr const char* kServiceLabel = "com.docker.compose.service";

// The Compose service a container belongs to; empty without the label.
std::string serviceOf(const docker::Container& container);

// One record per service of the project, in display order, from a listing
// of the project's containers (stopped ones included). With several
// containers of one service, the last by name decides.
std::vector<ServiceStatus> serviceStatuses(const Project& project, std::vector<docker::Container> containers);

}  // namespace vesk::dockercompose
