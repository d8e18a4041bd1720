#pragma once
// Which project a directory belongs to, and the files that run it: the
// nearest vesk.yml at or above the directory names the project, whose
// generated Compose overlay and env file live centrally in the home, or in
// older checkouts beside vesk.yml.
#include <string>
#include <vector>

#include "dockercompose/service.h"
#include "support/error.h"

namespace vesk::projects {

struct Identity {
  std::string Name;       // `project` of vesk.yml, unchecked
  std::string Path;       // absolute directory holding that vesk.yml
  bool Postgres = false;  // `resources.postgres`
};

struct Config {
  std::string Name;
  std::string Path;                       // checkout root, also Compose's working directory
  std::vector<std::string> ComposeFiles;  // absolute, in load order
  std::string EnvFile;                    // vesk's
  std::vector<std::string> EnvFiles;      // what Compose reads: the checkout's .env, then EnvFile
  bool LegacyConfig = false;  // overlay or env file taken from the checkout
};

// What vesk.yml declares.
struct VeskFile {
  std::string Project;    // empty when not set
  bool Postgres = false;  // resources.postgres
};

// Keys other than project and resources.postgres are ignored; a value of
// the wrong type is an error, as for a typed decoder.
Result<VeskFile> decodeVeskYAML(const std::string& text);

// Walks upward from start (the --path value; the working directory when
// empty), made absolute and cleaned without resolving links, to the first
// vesk.yml; the walk never passes a vesk.yml, even one without a project.
Result<Identity> resolveProjectIdentity(const std::string& start);
// The checkout's Compose files (checkoutComposeFiles), the overlay
// (central, else the checkout's), compose.dev.yml and compose.local.yml;
// the env file central, else the checkout's.
Result<Config> resolveProjectConfigForIdentity(const Identity& identity);
Result<Config> resolveProjectConfig(const std::string& start);

// The notice for a checkout still on the checkout-local layout, with its
// newline; empty when the configuration is central.
std::string warnLegacyProjectConfig(const Config& config);

// Succeeds when the shared stack's lb service is anything but down; the
// other services do not matter. stack is a Service for the shared stack.
Status checkVeskStackRunning(dockercompose::Service& stack);

}  // namespace vesk::projects
