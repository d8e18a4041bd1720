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
#include "support/error.h"
#include "support/install_step.h"

namespace vesk::projects {

// A directory's base name made into a project name that the project-name,
// database and bucket rules all take: lower case, every run of other
// characters than a-z and 0-9 one "-", none at either end. Fails when
// nothing valid is left.
Result<std::string> deriveProjectName(std::string_view base);

enum class WithDatabase { No, Yes };
enum class WithBucket { No, Yes };

// The rules a name given by the user must meet for what it will name.
Status checkInitName(std::string_view name, WithDatabase db, WithBucket bucket);

struct Route {
  std::string Service;
  int Port = 0;
};

// What init needs of one service of the project's own Compose files.
struct ComposeService {
  std::vector<std::string> Expose;  // interpolated, in file order
  std::vector<std::string> Ports;   // the container side of each entry ("3000", "3000-3005")
  std::string NetworkMode;          // empty when not set
};
// Active services by name, in a map, and their names in the files' order.
struct ComposeServices {
  std::map<std::string, ComposeService> Services;
  std::vector<std::string> Order;
};

// The services of files (loaded as Compose does, under project name with
// dir as project directory and envFiles for interpolation).
Result<ComposeServices> readComposeServices(const std::string& name, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& envFiles);

// The service Traefik routes to and its container port: the flags when
// given, else the only service and its first port (expose, then ports).
// portFlag is the flag's text, empty when not given.
Result<Route> chooseRoute(const ComposeServices& services, const std::string& serviceFlag,
                          const std::string& portFlag);

// What the generated files are made of.
struct Layout {
  std::string Project;
  config::Config Config;
  std::string EnvFile;                // absolute central env path
  std::vector<std::string> Services;  // in the Compose files' order
  std::set<std::string> OwnNetwork;   // services whose network_mode keeps them off vesk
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
  bool DryRun = false;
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
  bool Running = false;
  std::optional<std::string> Database;
  std::optional<std::string> Bucket;
  std::vector<std::string> Forks;  // ids, sorted
};

// Projects of the state's records and of the home's central directories
// that are not forks, sorted by name; running names those with a
// container up.
Result<std::vector<ProjectSummary>> listProjects(const std::set<std::string>& running);

}  // namespace vesk::projects
