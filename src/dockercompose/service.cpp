/*
 * Turns operations on a Compose project into command lines for the runner and label-filtered
 * listings from the engine. Each command is an Invocation made of the project's global arguments,
 * a subcommand and the shared environment_, while status is read from the engine without running
 * Compose. The conditional up uses both sides: it fingerprints the inputs, checks a stored record
 * against the live containers, and runs Compose unless everything matches. Operations of two
 * commands stop at the first failure, so the second relies on the first having succeeded.
 */
#include "dockercompose/service.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <map>

#include "dockercompose/unchanged.h"
#include "paths/paths.h"
#include "support/atomic_file.h"
#include "support/fs.h"

namespace vesk::dockercompose {

// The client is built on the transport and the transport on the endpoint, so the first failure
// ends the chain, and its wrapping tells which stage failed.
Result<std::unique_ptr<Service>> NewService(AssumeYes assume_yes, Display display, Environment environment) {
  auto endpoint = docker::ResolveEndpoint();
  if (!endpoint.ok()) return endpoint.error().wrap("initializing docker cli");
  auto transport = docker::NewTransport(*endpoint);
  if (!transport.ok()) return transport.error().wrap("creating docker cli");
  auto engine = std::make_unique<docker::Client>(std::move(transport).value());
  return std::make_unique<Service>(NewCommandRunner(display), std::move(engine), assume_yes,
                                   std::move(environment));
}

bool IsLoadError(const Error& error) {
  const std::string& m = error.message();
  for (const char* prefix : {"validating ", "error while interpolating", "invalid interpolation format",
                             "yaml: ", "couldn't find env file", "env file ", "no configuration file provided",
                             "invalid project name"}) {
    if (m.starts_with(prefix)) return true;
  }
  // Sought anywhere because the service name comes first, as in the error Rebuild makes itself;
  // changing the wording there breaks this match.
  return m.find("has neither an image nor a build context") != std::string::npos;
}

Result<Project> Service::LoadProject() {
  auto compose = paths::Compose();
  if (!compose.ok()) return compose.error();
  auto local = paths::ComposeLocal();
  if (!local.ok()) return local.error();
  // The local file goes last because Compose lets later files override earlier ones.
  std::vector<std::string> files = {*compose};
  if (fs::stat_path(*local).ok()) files.push_back(*local);
  return loadProjectFiles(kStackProject, "", files, {}, environment_);
}

Result<Project> Service::LoadProjectFromPaths(const std::string& working_dir,
                                              const std::vector<std::string>& files,
                                              const std::vector<std::string>& env_files,
                                              const std::string& name) {
  return loadProjectFiles(name, working_dir, files, env_files, environment_);
}

// The order of files is kept, since Compose merges them from left to right. The name is passed
// explicitly so that containers get the project label value that the engine listings here filter
// on.
std::vector<std::string> Service::globalArgs(const Project& project) const {
  std::vector<std::string> a = {"--project-name", project.name};
  for (const auto& f : project.files) {
    a.push_back("--file");
    a.push_back(f);
  }
  for (const auto& e : project.env_files) {
    a.push_back("--env-file");
    a.push_back(e);
  }
  if (!project.working_dir.empty()) {
    a.push_back("--project-directory");
    a.push_back(project.working_dir);
  }
  return a;
}

vesk::Status Service::runProgress(const Project& project, std::vector<std::string> command) {
  return runner_->run({globalArgs(project), std::move(command), Output::Progress, environment_});
}

// Both Up and UpUnlessUnchanged take their command from here, so the arguments that are
// fingerprinted are the arguments that are run.
Invocation Service::upInvocation(const Project& project) const {
  std::vector<std::string> cmd = {"up", "--detach", "--no-build"};
  if (assume_yes_ == AssumeYes::Yes) cmd.push_back("--yes");
  return {globalArgs(project), std::move(cmd), Output::Progress, environment_};
}

vesk::Status Service::Up(const Project& project) { return runner_->run(upInvocation(project)); }

vesk::Status Service::UpUnlessUnchanged(const Project& project, const std::string& record_path) {
  const Invocation up = upInvocation(project);
  // Failing to tell only means Compose runs.
  std::string fingerprint;
  // The fingerprint is taken before Compose runs. A file edited during the run therefore differs
  // from what gets recorded, and the next up runs Compose again.
  if (auto identity = runner_->identity(up); identity.ok()) {
    if (auto fp = inputFingerprint(project, *identity); fp.ok()) fingerprint = std::move(*fp);
  }
  // A missing or undecodable record, another fingerprint and a changed stack all fall through to
  // the Compose run. The fingerprint is compared first, so changed inputs cost no engine requests.
  if (!fingerprint.empty()) {
    if (auto text = fs::read_file(record_path); text.ok()) {
      auto record = decodeUpRecord(*text);
      if (record.ok() && record->fingerprint == fingerprint) {
        if (auto events = unchangedStack(*engine_, project, *record)) {
          runner_->show(*events);
          return vesk::Status::Ok();
        }
      }
    }
  }
  // A record is only ever trusted beside the very containers it names, so
  // one left behind by a failed removal misleads nothing.
  (void)::unlink(record_path.c_str());
  if (vesk::Status st = runner_->run(up); !st) return st;
  if (fingerprint.empty()) return vesk::Status::Ok();
  // What the record keeps needs no health: the listing alone will do.
  auto listed = engine_->ListContainers({std::string(kProjectLabel) + "=" + project.name}, docker::Client::Which::All);
  // The up itself succeeded, so a failed listing is not reported; without a record the next call
  // runs Compose.
  if (!listed.ok()) return vesk::Status::Ok();
  auto record = recordAfterUp(fingerprint, *listed);
  if (!record) return vesk::Status::Ok();
  // Compose has done its work; an unwritten record only costs the next
  // up a Compose run.
  if (auto file = fs::AtomicFile::create(record_path, 0600, fs::NewMode::Exactly); file.ok()) {
    // The commit follows only a complete write, so a partly written record is not put in place.
    if (file->write(encodeUpRecord(*record)).ok()) (void)file->commit();
  }
  return vesk::Status::Ok();
}

// With neither --build nor --no-build, Compose builds images that are missing and uses those that
// exist.
vesk::Status Service::UpWithBuild(const Project& project) {
  std::vector<std::string> cmd = {"up", "--detach"};
  if (assume_yes_ == AssumeYes::Yes) cmd.push_back("--yes");
  return runProgress(project, cmd);
}

vesk::Status Service::Down(const Project& project, RemoveVolumes remove_volumes) {
  std::vector<std::string> cmd = {"down"};
  if (remove_volumes == RemoveVolumes::Yes) cmd.push_back("--volumes");
  return runProgress(project, cmd);
}

vesk::Status Service::DownWithoutVolumes(const Project& project) {
  return runProgress(project, {"down"});
}

vesk::Status Service::DownByName(const std::string& name) {
  // Run from an empty directory: Compose would otherwise read any compose
  // file in the working directory or above it as this project's.
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR counts only as an absolute path; unset, empty or relative, it gives way to /tmp.
  // mkdtemp replaces the X characters in place, so dir then holds the real name.
  std::string dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/vesk-down-XXXXXX";
  if (!::mkdtemp(dir.data())) return Error("creating an empty directory: " + errno_text(errno), errno);
  // Only the name and the directory are set, so globalArgs adds no --file and Compose has to go by
  // the labels.
  Project project{name, dir, {}, {}, {}};
  // The result is held rather than returned at once so that the directory is removed after a
  // failed down too.
  vesk::Status done = runProgress(project, {"down"});
  ::rmdir(dir.c_str());
  return done;
}

// A failed down ends the switch before anything of this checkout is started. Volumes are not
// removed, so named ones carry over.
vesk::Status Service::SwitchCheckout(const Project& project) {
  if (vesk::Status st = runProgress(project, {"down", "--remove-orphans"}); !st) return st;
  std::vector<std::string> up = {"up", "--detach", "--build", "--remove-orphans"};
  if (assume_yes_ == AssumeYes::Yes) up.push_back("--yes");
  return runProgress(project, up);
}

vesk::Status Service::Rebuild(const Project& project, const std::vector<std::string>& names) {
  std::vector<std::string> list = names.empty() ? project.service_names() : names;
  // Every name is checked before the first Compose command, so a misspelt one changes nothing. For
  // names {"web"} the commands end in "build --no-cache web" and "up --detach --no-build
  // --force-recreate web".
  for (const auto& n : list) {
    auto it = project.services.find(n);
    if (it == project.services.end()) return Error("no such service: " + n);
    if (!it->second.has_build && it->second.image.empty())
      return Error("service \"" + n + "\" has neither an image nor a build context specified");
  }
  std::vector<std::string> build = {"build", "--no-cache"};
  build.insert(build.end(), list.begin(), list.end());
  if (vesk::Status st = runProgress(project, build); !st) return st;
  // The images were built just above, hence --no-build. Without --force-recreate Compose would
  // keep containers whose image and configuration came out the same, such as those of services
  // that only name an image.
  std::vector<std::string> up = {"up", "--detach", "--no-build", "--force-recreate"};
  if (assume_yes_ == AssumeYes::Yes) up.push_back("--yes");
  up.insert(up.end(), list.begin(), list.end());
  return runProgress(project, up);
}

vesk::Status Service::Logs(const Project& project, const LogOptions& options) {
  std::vector<std::string> cmd = {"logs", "--tail", options.tail};
  if (options.follow == Follow::Yes) cmd.push_back("--follow");
  if (options.prefix == LogPrefix::None) cmd.push_back("--no-log-prefix");
  if (options.colour == LogColour::Off) cmd.push_back("--no-color");
  // Service names are positional and follow the flags; with none, Compose shows the logs of all
  // services.
  cmd.insert(cmd.end(), options.services.begin(), options.services.end());
  return runner_->run({globalArgs(project), cmd, Output::Logs, environment_});
}

// Health is asked from the containers' records because a plain listing may leave it empty, and
// containerStatus reads an empty health as healthy.
Result<std::vector<docker::Container>> Service::Containers(const Project& project) {
  return engine_->ListContainers({std::string(kProjectLabel) + "=" + project.name}, docker::Client::Which::All,
                                 docker::Client::HealthFrom::Record);
}

Result<std::vector<ServiceStatus>> Service::Status(const Project& project) {
  auto containers = Containers(project);
  if (!containers.ok()) return containers.error();
  return serviceStatuses(project, std::move(containers).value());
}

Result<std::vector<ProjectStatus>> Service::RunningProjects() {
  // One listing serves every project: running ones are those with a running
  // container, and their stopped containers are reported too.
  auto containers = engine_->ListContainers({kProjectLabel}, docker::Client::Which::All);
  if (!containers.ok()) return containers.error();
  // The lists hold pointers into containers, or into relisted after a second listing, so both must
  // outlive the building of out.
  std::map<std::string, std::vector<const docker::Container*>> by_project;
  for (const auto& c : *containers) {
    auto project = c.labels.find(kProjectLabel);
    if (project != c.labels.end()) by_project[project->second].push_back(&c);
  }
  // A project shown whose running containers the listing leaves without a
  // health word is listed again, asking their records.
  std::map<std::string, std::vector<docker::Container>> relisted;
  for (auto& [name, list] : by_project) {
    // The shared stack is left out here and below; Status reports on it.
    if (name == kStackProject) continue;
    bool shown = false, silent = false;
    for (const auto* c : list) {
      if (c->state != "running") continue;
      if (hasVeskNetwork(c->networks)) shown = true;
      if (c->health.empty()) silent = true;
    }
    // The second listing is spent only on projects that will be shown. A running container without
    // a health check is silent too, so it also causes one.
    if (!shown || !silent) continue;
    auto again = engine_->ListContainers({std::string(kProjectLabel) + "=" + name}, docker::Client::Which::All,
                                         docker::Client::HealthFrom::Record);
    if (!again.ok()) return again.error();
    // References to std::map elements stay valid as others are added, so pointers into kept
    // survive the relisting of further projects.
    auto& kept = relisted[name] = std::move(*again);
    list.clear();
    for (const auto& c : kept) list.push_back(&c);
  }

  std::vector<ProjectStatus> out;
  for (const auto& [name, list] : by_project) {
    if (name == kStackProject) continue;
    // Tested afresh because a relisted project may have stopped or left the network since the
    // first listing.
    bool running = false, on_network = false;
    for (const auto* c : list) {
      if (c->state != "running") continue;
      running = true;
      if (hasVeskNetwork(c->networks)) on_network = true;
    }
    if (!running || !on_network) continue;
    ProjectStatus p{name, {}};
    // Once a project qualifies, its stopped containers are listed too: one running and one exited
    // give two entries, the second with status "down".
    for (const auto* c : list) {
      p.Containers.push_back({c->name, serviceOf(*c), c->state, c->health,
                              containerStatus(c->state, c->health)});
    }
    std::sort(p.Containers.begin(), p.Containers.end(),
              [](const ContainerStatus& a, const ContainerStatus& b) {
                return a.Service != b.Service ? a.Service < b.Service : a.Name < b.Name;
              });
    out.push_back(std::move(p));
  }
  return out;  // by_project is ordered, so the list is sorted by name
}

}  // namespace vesk::dockercompose
