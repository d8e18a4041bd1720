#pragma once
// The one way handlers reach Compose: project loading, the up/down/rebuild
// variants the commands need, and status records from the engine.
#include <memory>
#include <string>
#include <vector>

#include "docker/engine.h"
#include "dockercompose/progress.h"
#include "dockercompose/project.h"
#include "dockercompose/runner.h"
#include "dockercompose/status.h"
#include "support/error.h"

namespace vesk::dockercompose {

inline constexpr const char* kStackProject = "vesk";
inline constexpr const char* kStackNetwork = "vesk";

// Whether Compose's questions are answered yes (else with their defaults).
enum class AssumeYes { No, Yes };
enum class RemoveVolumes { No, Yes };
enum class Follow { No, Yes };

enum class LogPrefix { Container, None };  // each line led by its container's name, or bare
enum class LogColour { Off, On };

struct LogOptions {
  std::vector<std::string> services;  // empty: all
  std::string tail = "all";           // lines per container, as decimal text
  Follow follow = Follow::No;
  LogPrefix prefix = LogPrefix::Container;
  LogColour colour = LogColour::Off;
};

class Service {
 public:
  // environment: variables set for Compose (and for reading the files)
  // over the program's own.
  Service(std::unique_ptr<Runner> runner, std::unique_ptr<docker::Client> engine,
          AssumeYes assume_yes, Environment environment = {})
      : runner_(std::move(runner)),
        engine_(std::move(engine)),
        assume_yes_(assume_yes),
        environment_(std::move(environment)) {}

  // The shared stack: <home>/compose.yml, then <home>/compose.local.yml
  // when present, under the project name "vesk".
  Result<Project> LoadProject();
  Result<Project> LoadProjectFromPaths(const std::string& working_dir,
                                       const std::vector<std::string>& files,
                                       const std::vector<std::string>& env_files,
                                       const std::string& name);

  vesk::Status Up(const Project& project);           // up --detach --no-build
  // Up, unless what Compose would be given is what it was given at the
  // last successful up recorded in record_path and the engine shows that
  // up's containers as it left them: then Compose's events for a running
  // project are shown and Compose is not run. A successful run is recorded.
  vesk::Status UpUnlessUnchanged(const Project& project, const std::string& record_path);
  vesk::Status UpWithBuild(const Project& project);  // up --detach
  vesk::Status Down(const Project& project, RemoveVolumes remove_volumes);
  vesk::Status DownWithoutVolumes(const Project& project);
  // down of the Compose project called name, its files unread (they may be
  // gone): Compose finds its containers and networks by their labels.
  vesk::Status DownByName(const std::string& name);
  // Runs project from another checkout of the same Compose project: down
  // --remove-orphans, then up --detach --build --remove-orphans, so every
  // image is built (with the cache) from this checkout's files and no
  // service only the other checkout defines is left running.
  vesk::Status SwitchCheckout(const Project& project);
  // Builds the services without cache and recreates them; all services
  // (sorted) when names is empty.
  vesk::Status Rebuild(const Project& project, const std::vector<std::string>& names);
  vesk::Status Logs(const Project& project, const LogOptions& options);

  // One record per service of the stack, in display order.
  Result<std::vector<ServiceStatus>> Status(const Project& project);
  // The project's containers, stopped ones included: what Status reads.
  Result<std::vector<docker::Container>> Containers(const Project& project);
  // Other Compose projects running with a container on the shared network.
  Result<std::vector<ProjectStatus>> RunningProjects();

  docker::Client& Engine() { return *engine_; }

 private:
  std::vector<std::string> globalArgs(const Project& project) const;
  Invocation upInvocation(const Project& project) const;
  vesk::Status runProgress(const Project& project, std::vector<std::string> command);

  std::unique_ptr<Runner> runner_;
  std::unique_ptr<docker::Client> engine_;
  AssumeYes assume_yes_;
  Environment environment_;
};

// Whether an error of an up, down or rebuild is Compose failing to load the
// project's files (syntax, interpolation, validation, a missing file): the
// files are checked in full only when Compose itself reads them, and callers
// report these as loading failures.
bool IsLoadError(const Error& error);

// A Service over the real `docker compose` command and the engine the
// user's docker client selects; environment as for the constructor.
Result<std::unique_ptr<Service>> NewService(AssumeYes assume_yes, Display display,
                                            Environment environment = {});

}  // namespace vesk::dockercompose
