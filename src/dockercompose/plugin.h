#pragma once
// Finding the Compose plugin executable the way the docker client does, so
// that Compose can be run directly, without the client starting first and
// asking the plugin for its metadata on every call.
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vesk::dockercompose {

// Where the docker client looks for plugins after its configuration's
// extra directories and its own `cli-plugins` directory, in its order.
const std::vector<std::string>& defaultSystemPluginDirs();

// The docker client's configuration directory: $DOCKER_CONFIG when set and
// non-empty, else ~/.docker.
Result<std::string> dockerConfigDir();

// The directories the client searches for plugins, in its order: the
// configuration's cliPluginsExtraDirs, <config_dir>/cli-plugins, then
// system_dirs. Fails when config.json exists but cannot be read as the
// client's configuration.
Result<std::vector<std::string>> pluginDirs(const std::string& config_dir,
                                            const std::vector<std::string>& system_dirs);

// The plugin `docker compose` would run: the first docker-compose that
// exists in pluginDirs' order. Empty when there is none, or when running
// it directly could differ from going through the client: the first one
// found is not an executable file, or the configuration is unreadable or
// aliases the compose command.
std::string findComposePlugin(const std::string& config_dir, const std::vector<std::string>& system_dirs);

// The environment the docker client adds for a plugin it runs, set over
// env ("K=V" entries): the command it was started as, and its command path
// among the telemetry resource attributes.
std::vector<std::string> pluginEnvironment(std::vector<std::string> env, std::string_view client_command);

}  // namespace vesk::dockercompose
