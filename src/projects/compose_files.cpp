/*
 * Decides which Compose and env files run a checkout, and whether a loaded project can share the
 * vesk network and its host ports. The file lists grow in steps: checkoutComposeFiles finds the
 * base file and its override, and composeFilesWith appends to that, so position in the list is
 * precedence. checkJoinable works on a project already loaded and goes back to the files on disk
 * only to name one in an error.
 */
#include "projects/compose_files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "dockercompose/yaml_file.h"
#include "projects/files.h"
#include "support/fs.h"
#include "support/quote.h"

namespace vesk::projects {
namespace {

namespace dc = vesk::dockercompose;

constexpr const char* kComposeNames[] = {"compose.yml", "compose.yaml", "docker-compose.yml", "docker-compose.yaml"};

// A failed lookup counts as present, so a compose.yml that cannot be examined is still chosen
// instead of silently giving way to compose.yaml.
bool present(const std::string& path) {
  auto kind = fs::kind_of(path);
  return !kind.ok() || *kind != fs::Kind::Missing;
}

// The whole text must be one decimal integer that fits an int: "80" gives 80, while "", "80x" and
// " 80" give nullopt.
std::optional<int> number(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The first file whose own text attaches service to network key: where
// the user has to look.
std::string fileAttaching(const dc::Project& project, const std::string& service, const std::string& key) {
  for (const auto& file : project.files) {
    auto doc = dc::parseYAMLFile(file);
    if (!doc.ok()) continue;
    try {
      // A missing key of a const node may only be asked IsDefined().
      auto field = [](const YAML::Node& node, const std::string& k) {
        if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        const YAML::Node& value = node[k];
        return value.IsDefined() ? YAML::Node(value) : YAML::Node(YAML::NodeType::Undefined);
      };
      // A lookup that finds nothing yields an undefined node, which is not a map, so the chain
      // passes through a file lacking services or this service without throwing.
      YAML::Node nets = field(field(field(*doc, "services"), service), "networks");
      if (field(nets, key).IsDefined()) return file;
      if (nets.IsSequence())
        for (const auto& n : nets)
          if (n.IsScalar() && n.Scalar() == key) return file;
    } catch (const YAML::Exception&) {
    }
  }
  // No file spells the attachment out, so the last one loaded stands in; the result is empty only
  // when the project lists no files.
  return project.files.empty() ? std::string() : project.files.back();
}

bool routed(const dc::ServiceConfig& svc) {
  for (const auto& [k, v] : svc.labels)
    if (k == "traefik.enable" && v == "true") return true;
  return false;
}

}  // namespace

Result<std::vector<std::string>> checkoutComposeFiles(const std::string& dir) {
  for (const char* name : kComposeNames) {
    std::string file = fs::join(dir, name);
    if (!present(file)) continue;
    std::vector<std::string> files{file};
    // The override of the same family and extension first, then any, as
    // Compose itself would take it.
    std::string stem(name), ext = stem.substr(stem.rfind('.'));
    stem.resize(stem.rfind('.'));
    // For docker-compose.yml the candidates start with docker-compose.override.yml,
    // docker-compose.override.yaml, compose.override.yml. Repeats in the list do no harm, since
    // the loop stops at the first hit.
    std::vector<std::string> overrides{stem + ".override" + ext, stem + ".override" + (ext == ".yml" ? ".yaml" : ".yml"),
                                       "compose.override.yml", "compose.override.yaml", "docker-compose.override.yml",
                                       "docker-compose.override.yaml"};
    for (const auto& o : overrides) {
      if (fileExists(fs::join(dir, o))) {
        files.push_back(fs::join(dir, o));
        break;
      }
    }
    return files;
  }
  return Error("no compose.yml in " + dir);
}

Result<std::vector<std::string>> composeFilesWith(const std::string& dir, const std::string& overlay) {
  VESK_TRY_ASSIGN(std::vector<std::string> files, checkoutComposeFiles(dir));
  // Compose lets later files override earlier ones, so the overlay beats the checkout's own files,
  // and the development and local files beat the overlay.
  if (!overlay.empty()) files.push_back(overlay);
  for (const char* name : {"compose.dev.yml", "compose.local.yml"}) {
    std::string file = fs::join(dir, name);
    if (fileExists(file)) files.push_back(file);
  }
  return files;
}

std::vector<std::string> composeEnvFiles(const std::string& dir, const std::string& veskEnv) {
  std::vector<std::string> out;
  std::string own = fs::join(dir, ".env");
  if (auto st = fs::stat_path(own); st.ok() && S_ISREG(st->st_mode)) out.push_back(own);
  out.push_back(veskEnv);
  return out;
}

bool isSharedName(const std::string& service) {
  for (const char* name : kSharedNames)
    if (service == name) return true;
  return false;
}

bool takesSharedName(const dc::ServiceConfig& service) {
  return isSharedName(service.name) || isSharedName(service.container_name);
}

// An entry without a protocol counts as tcp. When a range covers several held ports, the first in
// kHeldPorts is returned: "5000-7000" gives 5432, not 6379.
int heldPort(const dc::PortConfig& port) {
  if (!port.protocol.empty() && port.protocol != "tcp") return 0;
  for (int held : kHeldPorts)
    if (publishesHostPort(port.published, held)) return held;
  return 0;
}

bool publishesHostPort(const std::string& published, int port) {
  if (published.empty()) return false;
  size_t dash = published.find('-');
  // Without a dash, substr takes the whole text, so "80" is compared alone. A range includes both
  // its ends, and a side that is not a number covers nothing.
  auto low = number(std::string_view(published).substr(0, dash));
  if (!low) return false;
  if (dash == std::string::npos) return *low == port;
  auto high = number(std::string_view(published).substr(dash + 1));
  return high && *low <= port && port <= *high;
}

Status checkJoinable(const dc::Project& project) {
  for (const auto& name : project.order) {
    const dc::ServiceConfig& svc = project.services.at(name);
    if (takesSharedName(svc)) {
      for (const auto& key : svc.networks) {
        auto net = project.networks.find(key);
        // The key is only the project's own label; the name it maps to decides. A key "default"
        // mapped to "vesk" is refused, a key "vesk" mapped to "app_vesk" is not.
        if (net == project.networks.end() || net->second != "vesk") continue;
        std::string shared = isSharedName(name) ? name : svc.container_name;
        return Error(fmt::format(
            "service {} joins the vesk network in {}, where it would answer for the shared {} of every project; "
            "take it off the vesk network or drop it and use vesk's own",
            quote(name), fileAttaching(project, name, key), quote(shared)));
      }
    }
    for (const auto& port : svc.ports) {
      if (int held = heldPort(port)) {
        return Error(fmt::format(
            "service {} publishes host port {}, which the vesk stack holds; remove that mapping (vesk project "
            "init drops it in the overlay) and reach the service through vesk",
            quote(name), held));
      }
    }
    // Only a routed service is refused here; one without the traefik label may keep its
    // network_mode.
    if (!svc.network_mode.empty() && routed(svc))
      return Error(fmt::format("service {} is routed by vesk but sets network_mode {}, which keeps it off the vesk "
                               "network; route another service",
                               quote(name), quote(svc.network_mode)));
  }
  return {};
}

}  // namespace vesk::projects
