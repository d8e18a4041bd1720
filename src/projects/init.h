#pragma once
// Bringing a checkout into vesk in one step: its name, the service to
// route, its database and bucket, vesk.yml, the central env file and
// Compose overlay, and the .gitignore entries; and the list of every
// project the machine knows. Nothing here prints or reads options.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "buckets/buckets.h"
#include "config/config.h"
#include "dockercompose/project.h"
#include "support/error.h"
#include "support/install_step.h"

namespace vesk::projects {

// Postgres keeps at most this many bytes of a database name.
inline constexpr size_t kMaxDatabaseName = 63;

enum class WithDatabase { No, Yes };
enum class WithBucket { No, Yes };

// The rules a name given by the user must meet for what it will name.
Status checkInitName(std::string_view name, WithDatabase db, WithBucket bucket);

// A directory's base name made into a project name that the project-name,
// database and (with bucket) bucket rules take: lower case, accented Latin
// letters without their marks, every run of other characters than a-z,
// 0-9 (and "_" without a bucket) one "-", none at either end. Fails, naming
// --name, when nothing valid is left or a character has no ASCII form.
Result<std::string> deriveProjectName(std::string_view base, WithBucket bucket = WithBucket::Yes);

// The name Compose gives a directory's project when its files name none.
std::string composeDefaultName(std::string_view base);

// The git directory shared by every worktree of the repository around dir
// (made absolute, links resolved); empty outside one.
std::string gitCommonDir(const std::string& dir);

struct Route {
  std::string Service;
  int Port = 0;
};

// The project's own Compose configuration as init reads it.
using ComposeServices = dockercompose::Project;

// The services of files (loaded as Compose does, under project name with
// dir as project directory and envFiles for interpolation).
Result<ComposeServices> readComposeServices(const std::string& name, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& envFiles);

// The service Traefik routes to and its container port: the flags when
// given, else the only service; its port the first TCP one of ports, else
// of expose, else of its own Traefik port label. portFlag is the flag's
// text, empty when not given.
Result<Route> chooseRoute(const ComposeServices& services, const std::string& serviceFlag,
                          const std::string& portFlag);

// The route an earlier init wrote into the overlay text; none when it names
// no routed service of services.
std::optional<Route> rememberedRoute(const std::string& overlay, const std::string& project,
                                     const ComposeServices& services);

// Services that join with a host mapping of the router's ports dropped:
// the entries left (possibly none) by service.
using KeptPorts = std::map<std::string, std::vector<YAML::Node>>;
KeptPorts portsWithoutRouterPorts(const ComposeServices& services);

// What the report tells about the project's own configuration: services
// vesk's shared ones replace, variables vesk's env file overrides.
std::vector<std::string> replacedServiceNotes(const ComposeServices& services);
std::vector<std::string> overriddenVariableNotes(const ComposeServices& services, const std::string& dir,
                                                 const std::string& veskEnvText);

// What the generated files are made of.
struct Layout {
  std::string Project;
  config::Config Config;
  std::string EnvFile;                // absolute central env path
  std::vector<std::string> Services;  // in the Compose files' order
  std::set<std::string> OwnNetwork;   // services kept off vesk: network_mode, or a shared name
  KeptPorts Ports;                    // services whose ports the overlay replaces
  Route Routed;
  std::optional<std::string> DatabasePassword;  // no database when empty
  std::optional<std::string> BucketSecret;      // no bucket when empty
};

std::string renderEnvFile(const Layout& layout);
std::string renderComposeOverlay(const Layout& layout);
std::string renderVeskYAML(const std::string& project, WithDatabase db);
// .gitignore's text with the checkout-local generated names appended where
// missing; the same text when none is.
std::string gitignoreWith(const std::string& text);

struct InitOptions {
  std::string Dir = {};      // the checkout root; the working directory when empty
  std::string Name = {};     // empty: from vesk.yml, else the directory
  std::string Service = {};  // empty: the only one
  std::string Port = {};     // empty: the service's first
  WithDatabase Database = WithDatabase::Yes;
  WithBucket Bucket = WithBucket::No;
  install::Force Force = install::Force::No;
  install::DryRun DryRun = install::DryRun::No;
};

struct InitHooks {
  // Runs before anything is created on a server; fails when the stack is down.
  std::function<Status()> stackGate;
  buckets::Connector store;
};

struct InitResult {
  std::string Project;
  std::string URL;
  std::string Path;
  Route Routed;
  std::optional<std::string> Database;
  std::optional<std::string> Bucket;
  std::vector<install::FileReport> Files;
  std::vector<std::string> Notes;  // what the user should know or do, one sentence each
  bool DryRun = false;
  Status Conflict;  // a dry run's refusal, reported after its files
};

// Every check comes first, then provisioning, then the files; a failed
// check or provisioning writes no file. Files that match are left alone,
// central files that differ are refused unless forced, and a dry run
// writes and provisions nothing.
Result<InitResult> initProject(const InitOptions& options, const InitHooks& hooks);

struct ProjectSummary {
  std::string Name;
  std::string Path;  // the recorded active checkout; empty when none
  std::string URL;
  std::optional<bool> Running;  // unknown without an engine
  std::optional<std::string> Database;
  std::optional<std::string> Bucket;
  std::vector<std::string> Forks;  // ids, sorted
};

// Projects of the state's records and of the home's central directories
// that are not forks, sorted by name; running names those with a
// container up, or is empty when that is unknown.
Result<std::vector<ProjectSummary>> listProjects(const std::optional<std::set<std::string>>& running);

}  // namespace vesk::projects
