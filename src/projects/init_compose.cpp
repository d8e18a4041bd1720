// What init reads of the project's own Compose configuration: the service
// to route and its port, the route an earlier run chose, the host ports the
// router holds, and what vesk's shared services and env file take over.
#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <regex>

#include "dockercompose/interpolation.h"
#include "projects/compose_files.h"
#include "projects/init.h"
#include "support/fs.h"
#include "support/quote.h"


namespace vesk::projects {
namespace {

namespace dc = vesk::dockercompose;

// How long the list of services in a message may grow.
constexpr size_t kListWidth = 60;

// A port as Compose writes it: a number, or the first of a range.
std::optional<int> parsePort(std::string_view text) {
  // A range counts as its first port: "8000-8010" gives 8000. Text that begins with a dash becomes
  // empty here, which the check below turns into nullopt.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is not a digit, so the comparison of end refuses
  // trailing text such as "80x"; a number too large for int comes back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool isTCP(std::string_view protocol) { return protocol.empty() || protocol == "tcp"; }

// The services for a message, those publishing ports first, cut to fit a line.
std::string serviceList(const ComposeServices& services) {
  std::vector<std::string> names;
  // Two passes over the same order: the first takes services with ports, the second those without,
  // so Compose order holds within each group.
  for (int publishing : {1, 0})
    for (const auto& name : services.order)
      if (services.services.at(name).ports.empty() != (publishing == 1)) names.push_back(printable_or_quoted(name));
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string more = fmt::format(", and {} more", names.size() - i);
    // A name is added only if the "and N more" tail would still fit after it, so the cut can come
    // at the next name without passing kListWidth. The last name needs no room for a tail, and the
    // first is taken whatever its length.
    if (i > 0 && out.size() + 2 + names[i].size() + (i + 1 < names.size() ? more.size() : 0) > kListWidth)
      return out + more;
    out += (i > 0 ? ", " : "") + names[i];
  }
  return out;
}

// What kind of shared service an image is, by its repository's last part.
const char* replacedBy(const std::string& image) {
  // The digest goes first, then the tag, then the path: "registry:5000/team/postgres:16@sha256:ab"
  // ends as "postgres". A colon with a slash after it belongs to the registry's port and is not
  // taken for a tag.
  std::string repo = image.substr(0, image.find_first_of("@"));
  if (size_t colon = repo.rfind(':'); colon != std::string::npos && repo.find('/', colon) == std::string::npos)
    repo.resize(colon);
  repo = repo.substr(repo.rfind('/') == std::string::npos ? 0 : repo.rfind('/') + 1);
  auto has = [&](const char* part) { return repo.find(part) != std::string::npos; };
  // The has() tests match part of the name, so "postgresql" counts too; names compared with ==
  // must match whole.
  if (has("postgres") || has("postgis") || has("timescaledb") || repo == "pgautoupgrade" || repo == "pgvector")
    return "Postgres as db:5432 (DATABASE_URL)";
  if (has("redis") || has("valkey") || repo == "keydb" || repo == "dragonfly")
    return "Valkey as cache:6379 (REDIS_URL)";
  if (has("mailpit") || has("mailhog") || has("maildev") || repo == "mailcatcher" || repo == "smtp4dev")
    return "mail catcher as mail:1025 (SMTP_HOST, SMTP_PORT)";
  if (has("minio")) return "object store as store:9000 (S3_ENDPOINT, with --bucket)";
  return nullptr;
}

}  // namespace

Result<ComposeServices> readComposeServices(const std::string& name, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& envFiles) {
  VESK_TRY_ASSIGN(ComposeServices project, dc::loadProjectFiles(name, dir, files, envFiles));
  // The overlay and the terminal get these names: only those Compose's
  // own schema accepts.
  for (const auto& svc : project.order) {
    // An empty name has no character for the loop to refuse, so it is ruled out here.
    bool valid = !svc.empty();
    for (char c : svc)
      valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-');
    if (!valid)
      return Error(fmt::format("service name {} is not one Compose accepts ([a-zA-Z0-9._-]+)", quote(svc)));
  }
  return project;
}

Result<Route> chooseRoute(const ComposeServices& services, const std::string& serviceFlag,
                          const std::string& portFlag) {
  Route route;
  if (!serviceFlag.empty()) {
    if (services.services.count(serviceFlag) == 0)
      return Error(fmt::format("no service {} in the project's Compose files (services: {})", quote(serviceFlag),
                               serviceList(services)));
    route.Service = serviceFlag;
  } else if (services.order.size() == 1) {
    // With no flag, a single service is the only case that needs no choice; zero services fall to
    // the error below as several do.
    route.Service = services.order.front();
  } else {
    return Error(fmt::format("the project has {} services ({}); pass --service to choose the one to route",
                             services.order.size(), serviceList(services)));
  }
  const dc::ServiceConfig& svc = services.services.at(route.Service);
  // This check and the next come before the port flag is read, so passing --port does not let
  // through a service that cannot be on the vesk network.
  if (takesSharedName(svc))
    return Error(fmt::format("service {} is named like one of vesk's shared services, which keeps it off the vesk "
                             "network; route another service",
                             quote(route.Service)));
  if (!svc.network_mode.empty())
    return Error(fmt::format("service {} sets network_mode {} and cannot join the vesk network", quote(route.Service),
                             quote(svc.network_mode)));

  if (!portFlag.empty()) {
    auto port = parsePort(portFlag);
    // parsePort would take "8000-8010" as 8000; the flag has to name one port, so a dash is
    // refused here.
    if (!port || portFlag.find('-') != std::string::npos)
      return Error(fmt::format("invalid port {}: must be a number from 1 to 65535", quote(portFlag)));
    route.Port = *port;
    return route;
  }
  // Filled only to word the error at the end. A UDP entry does not stop the search: with "53/udp"
  // before a TCP 8080, the route gets 8080.
  std::vector<std::string> udp;
  for (const auto& p : svc.ports) {
    if (!isTCP(p.protocol)) {
      udp.push_back(p.target + "/" + p.protocol);
    } else if (auto port = parsePort(p.target)) {
      route.Port = *port;
      return route;
    }
  }
  for (const auto& e : svc.expose) {
    size_t slash = e.find('/');
    // "8080/tcp" splits into port and protocol; without a slash the protocol is empty, which isTCP
    // accepts, and substr below takes the whole entry.
    std::string protocol = slash == std::string::npos ? "" : e.substr(slash + 1);
    if (!isTCP(protocol)) {
      udp.push_back(e);
    } else if (auto port = parsePort(e.substr(0, slash))) {
      route.Port = *port;
      return route;
    }
  }
  // The Traefik service name in the label may be anything without a dot, since the project's own
  // labels need not use vesk's project name.
  static const std::regex kPortLabel(R"(^traefik\.http\.services\.[^.]+\.loadbalancer\.server\.port$)");
  for (const auto& [key, value] : svc.labels) {
    if (!std::regex_match(key, kPortLabel)) continue;
    if (auto port = parsePort(value); port && value.find('-') == std::string::npos) {
      route.Port = *port;
      return route;
    }
  }
  if (!udp.empty()) {
    std::string list;
    for (const auto& u : udp) list += (list.empty() ? "" : ", ") + u;
    return Error(fmt::format("service {} has only UDP ports ({}), and vesk routes HTTP over TCP; pass --port with "
                             "its HTTP port",
                             quote(route.Service), list));
  }
  return Error(fmt::format("service {} names no container port (ports, expose or a Traefik port label); pass --port",
                           quote(route.Service)));
}

std::optional<Route> rememberedRoute(const std::string& overlay, const std::string& project,
                                     const ComposeServices& services) {
  // Must stay the same text renderComposeOverlay writes before the port, or a route written
  // earlier is no longer found. The dot after the project keeps "shop" from matching a label of
  // "shop-2".
  const std::string label = "traefik.http.services." + project + ".loadbalancer.server.port=";
  try {
    // A missing key of a const node may only be asked IsDefined().
    auto field = [](const YAML::Node& node, const char* key) {
      // A value that is not a map and a missing key both give an Undefined node, so the IsMap and
      // IsSequence tests below handle either without an exception.
      if (!node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
      const YAML::Node& value = node[key];
      return value.IsDefined() ? YAML::Node(value) : YAML::Node(YAML::NodeType::Undefined);
    };
    const YAML::Node doc = YAML::Load(overlay);
    YAML::Node defs = field(doc, "services");
    if (!defs.IsMap()) return std::nullopt;
    for (const auto& kv : defs) {
      std::string name = kv.first.Scalar();
      YAML::Node labels = field(kv.second, "labels");
      // A service that has since left the Compose files is skipped, so its old route is not
      // returned.
      if (!labels.IsSequence() || services.services.count(name) == 0) continue;
      for (const auto& l : labels) {
        if (!l.IsScalar() || !l.Scalar().starts_with(label)) continue;
        if (auto port = parsePort(l.Scalar().substr(label.size()))) return Route{name, *port};
      }
    }
  } catch (const YAML::Exception&) {
  }
  // Overlay text that does not parse as YAML also ends here and counts as no remembered route.
  return std::nullopt;
}

KeptPorts portsWithoutRouterPorts(const ComposeServices& services) {
  KeptPorts out;
  for (const auto& name : services.order) {
    const dc::ServiceConfig& svc = services.services.at(name);
    std::vector<YAML::Node> kept;
    bool dropped = false;
    for (const auto& p : svc.ports) {
      if (heldPort(p) != 0) {
        dropped = true;
      } else {
        kept.push_back(p.entry);
      }
    }
    // Only services that lost an entry go into the map; renderComposeOverlay leaves the ports of
    // others untouched. An empty list still matters: it is written as a reset, while a filled one
    // overrides the ports with what is left.
    if (dropped) out[name] = std::move(kept);
  }
  return out;
}

std::vector<std::string> replacedServiceNotes(const ComposeServices& services) {
  std::vector<std::string> out;
  for (const auto& name : services.order) {
    const char* shared = replacedBy(services.services.at(name).image);
    // replacedBy gives null for an image it does not recognise, including an empty one, and such a
    // service gets no note.
    if (!shared) continue;
    out.push_back(fmt::format(
        "service {} runs its own {}; vesk's shared {} is there for it. To drop it, give it `profiles: [own]` in "
        "compose.local.yml (and `required: false` on depends_on entries naming it).",
        printable_or_quoted(name), services.services.at(name).image, shared));
  }
  return out;
}

std::vector<std::string> overriddenVariableNotes(const ComposeServices& services, const std::string& dir,
                                                 const std::string& veskEnvText) {
  std::set<std::string> vesk;
  for (size_t pos = 0; pos < veskEnvText.size();) {
    size_t end = veskEnvText.find('\n', pos);
    if (end == std::string::npos) end = veskEnvText.size();
    std::string line = veskEnvText.substr(pos, end - pos);
    if (!line.starts_with("#") && line.find('=') != std::string::npos) vesk.insert(line.substr(0, line.find('=')));
    pos = end + 1;
  }
  std::vector<std::string> out;
  dc::Variables none, own;
  std::string envPath = fs::join(dir, ".env");
  // A .env that is missing, not a regular file or not readable as an env file adds no note and is
  // not an error.
  if (auto st = fs::stat_path(envPath); st.ok() && S_ISREG(st->st_mode) && dc::readEnvFile(envPath, none, own)) {
    std::string both;
    for (const auto& [k, _] : own)
      if (vesk.count(k)) both += (both.empty() ? "" : ", ") + k;
    if (!both.empty())
      out.push_back(fmt::format("vesk's env file sets {}, which .env sets too; Compose takes vesk's values.", both));
  }
  // Here precedence runs the other way: the overlay adds vesk's file through env_file, and Compose
  // lets a service's environment win over that. Each service gets at most one note, listing its
  // shared names together.
  for (const auto& name : services.order) {
    std::string kept;
    for (const auto& k : services.services.at(name).environment)
      if (vesk.count(k)) kept += (kept.empty() ? "" : ", ") + k;
    if (!kept.empty())
      out.push_back(fmt::format("service {} sets {} itself, which keeps vesk's values from it.",
                                printable_or_quoted(name), kept));
  }
  return out;
}

}  // namespace vesk::projects
