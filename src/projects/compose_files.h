#pragma once
// The one answer to which files run a checkout: its own Compose file as
// Compose finds it, that file's override, vesk's overlay, the development
// and local files; and the env files Compose interpolates them with.
#include <string>
#include <vector>

#include "dockercompose/project.h"
#include "support/error.h"

namespace vesk::projects {

// compose.yml, else compose.yaml, docker-compose.yml, docker-compose.yaml,
// with its override file right after it when there is one. Fails with
// "no compose.yml in <dir>" when none exists.
Result<std::vector<std::string>> checkoutComposeFiles(const std::string& dir);

// The checkout's own files, overlay (when not empty), then compose.dev.yml
// and compose.local.yml when present.
Result<std::vector<std::string>> composeFilesWith(const std::string& dir, const std::string& overlay);

// The checkout's .env when present (Compose reads it only when no env file
// is named), then vesk's env file, whose values win.
std::vector<std::string> composeEnvFiles(const std::string& dir, const std::string& veskEnv);

// Services of the shared stack, whose names other projects resolve on the
// vesk network.
bool isSharedName(const std::string& service);
inline constexpr const char* kSharedNames[] = {"lb", "db", "cache", "store", "mail", "sms"};
// Whether a service would answer for a shared name there: by its own name,
// or by its container's (the engine resolves both on every network).
bool takesSharedName(const dockercompose::ServiceConfig& service);

// Host ports the shared stack holds: the router's, and its services' on loopback.
inline constexpr int kHeldPorts[] = {80, 443, 5432, 6379, 9000};
// The held TCP host port a port entry publishes; 0 when none.
int heldPort(const dockercompose::PortConfig& port);

// Whether a project may join the vesk network as loaded: no service named
// like a shared one attached to it, no host port the router holds, no
// routed service with its own network_mode. The error names the service
// (and the file, for a shadowing one).
Status checkJoinable(const dockercompose::Project& project);

// Whether a published host side ("80", "8000-8100", empty) covers port.
bool publishesHostPort(const std::string& published, int port);

}  // namespace vesk::projects
