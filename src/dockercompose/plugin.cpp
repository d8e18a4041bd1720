/*
 * Picks the docker-compose executable that the docker client would run and builds the environment
 * for running it directly. The configuration directory feeds an ordered list of plugin
 * directories, and the search walks that list until a name exists. A directory list that fails to
 * build turns into an empty path, so callers of the search see no error text. The environment part
 * is independent of the search and just rewrites a list of entries.
 */
#include "dockercompose/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/fs.h"
#include "support/home_dir.h"
#include "support/json_out.h"
#include "support/strings.h"

namespace vesk::dockercompose {
namespace {

constexpr std::string_view kReexecVariable = "DOCKER_CLI_PLUGIN_ORIGINAL_CLI_COMMAND";
constexpr std::string_view kResourceAttributes = "OTEL_RESOURCE_ATTRIBUTES";
// The client's command path for the plugin, as a baggage member (the space
// percent-encoded).
constexpr std::string_view kCommandPathAttribute = "docker.cli.cobra.command_path=docker%20compose";

// An entry without "=" is its own name: find gives npos, and substr then takes the whole string.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

const std::vector<std::string>& defaultSystemPluginDirs() {
  static const std::vector<std::string> dirs = {
      "/usr/local/lib/docker/cli-plugins",
      "/usr/local/libexec/docker/cli-plugins",
      "/usr/lib/docker/cli-plugins",
      "/usr/libexec/docker/cli-plugins",
  };
  return dirs;
}

Result<std::string> dockerConfigDir() {
  if (const char* dir = std::getenv("DOCKER_CONFIG"); dir && *dir) return std::string(dir);
  VESK_TRY_ASSIGN(std::string home, user_home_dir());
  return fs::join(home, ".docker");
}

Result<std::vector<std::string>> pluginDirs(const std::string& config_dir,
                                            const std::vector<std::string>& system_dirs) {
  std::vector<std::string> dirs;
  const std::string config = fs::join(config_dir, "config.json");
  // A missing config.json is fine and adds no extra directories; a failure to examine it is passed
  // on.
  VESK_TRY_ASSIGN(fs::Kind kind, fs::kind_of(config));
  if (kind != fs::Kind::Missing) {
    VESK_TRY_ASSIGN(std::string text, fs::read_file(config));
    json::Value doc;
    std::string err;
    // The client reads an empty file as an empty configuration.
    if (!strings::trim_space(text).empty()) {
      if (!json::parse(text, doc, err) || !doc.is_object()) return Error(config + ": " + err);
      if (auto aliases = doc.find("aliases"); aliases != doc.end() && aliases->is_object() &&
                                               aliases->contains("compose"))
        return Error(config + ": the compose command has an alias");
      if (auto extra = doc.find("cliPluginsExtraDirs"); extra != doc.end() && !extra->is_null()) {
        if (!extra->is_array()) return Error(config + ": cliPluginsExtraDirs: expected a list");
        for (const auto& d : *extra) {
          if (!d.is_string()) return Error(config + ": cliPluginsExtraDirs: expected a list of strings");
          // Pushed before the client's own directory and the system ones, so a plugin in an extra
          // directory is found first.
          dirs.push_back(d.get<std::string>());
        }
      }
    }
  }
  dirs.push_back(fs::join(config_dir, "cli-plugins"));
  dirs.insert(dirs.end(), system_dirs.begin(), system_dirs.end());
  return dirs;
}

std::string findComposePlugin(const std::string& config_dir, const std::vector<std::string>& system_dirs) {
  auto dirs = pluginDirs(config_dir, system_dirs);
  if (!dirs.ok()) return "";
  for (const auto& dir : *dirs) {
    std::string path = fs::join(dir, "docker-compose");
    struct stat st {};
    // Like the client: the first name that exists (links followed) is the
    // plugin, whatever it turns out to be.
    if (::stat(path.c_str(), &st) != 0) {
      // These two errors mean the name is not there, so the next directory gets its turn. Another
      // error, such as a denied directory, leaves open whether a plugin exists here, so the search
      // gives up instead of picking a later one.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return "";
    }
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return "";
    return path;
  }
  return "";
}

std::vector<std::string> pluginEnvironment(std::vector<std::string> env, std::string_view client_command) {
  std::string attributes;
  std::vector<std::string> out;
  for (auto& entry : env) {
    std::string_view name = nameOf(entry);
    if (name == kResourceAttributes) {
      // The old value is set aside and the entry dropped, so that the variable appears once in the
      // result, with the command path appended.
      attributes = std::string(strings::trim_space(std::string_view(entry).substr(name.size() + 1)));
      continue;
    }
    if (name == kReexecVariable) continue;
    // The move must follow the comparisons above, because name is a view into entry.
    out.push_back(std::move(entry));
  }
  out.push_back(std::string(kReexecVariable) + "=" + std::string(client_command));
  // With "a=b" already set, the value becomes "a=b," followed by the command path; with nothing
  // set there is no leading comma.
  if (!attributes.empty()) attributes += ",";
  attributes += kCommandPathAttribute;
  out.push_back(std::string(kResourceAttributes) + "=" + attributes);
  return out;
}

}  // namespace vesk::dockercompose
