// The files init writes: the central env file and Compose overlay, vesk.yml
// and the checkout's .gitignore entries.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "postgres/provision.h"
#include "projects/init.h"
#include "support/strings.h"

namespace vesk::projects {
namespace {

// Where containers on the shared network reach the stack's services.
constexpr const char* kStoreEndpoint = "http://store:9000";
constexpr const char* kStoreRegion = "us-east-1";

bool plainLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string doubleQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// '$' doubled: Compose interpolates what the overlay says.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// A YAML scalar that reads back as the same string: plain for a path or a
// name made of safe characters that no YAML reader takes for a number,
// boolean or null; else double-quoted.
std::string yamlScalar(std::string_view text) {
  static const std::set<std::string, std::less<>> kWords = {"y", "n", "yes", "no", "true", "false", "on", "off",
                                                             "null"};
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  bool plain = !text.empty() && ((text.front() >= 'a' && text.front() <= 'z') ||
                                 (text.front() >= 'A' && text.front() <= 'Z') || text.front() == '/') &&
               kWords.count(lower) == 0;
  for (char c : text)
    if (!(plainLowerOrDigit(c) || (c >= 'A' && c <= 'Z') || std::string_view("/._+-~").find(c) != std::string_view::npos))
      plain = false;
  return plain ? std::string(text) : doubleQuoted(text);
}

// A port entry in flow style, with '$' doubled in its scalars.
std::string portEntry(const YAML::Node& entry) {
  if (entry.IsScalar()) return doubleQuoted(literal(entry.Scalar()));
  std::string out = "{";
  for (const auto& kv : entry) {
    if (out.size() > 1) out += ", ";
    out += yamlScalar(kv.first.Scalar()) + ": ";
    if (!kv.second.IsScalar()) {
      out += "null";
      continue;
    }
    // Numbers stay numbers: Compose takes a port's target only as one.
    const std::string& value = kv.second.Scalar();
    bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    out += digits ? value : doubleQuoted(literal(value));
  }
  return out + "}";
}

}  // namespace

std::string renderEnvFile(const Layout& l) {
  const config::Config& cfg = l.Config;
  std::string out = fmt::format("# Generated for vesk: project {}. Holds credentials; never commit.\n", l.Project);
  auto line = [&](std::string_view key, std::string_view value) { out += fmt::format("{}={}\n", key, value); };
  line("APP_URL", "https://" + cfg.ProjectHost(l.Project));
  if (l.DatabasePassword) {
    // Containers reach Postgres by its service name, not the host's loopback.
    std::string url = postgres::ConnectionString(l.Project, *l.DatabasePassword);
    if (size_t at = url.find("@localhost:5432/"); at != std::string::npos) url.replace(at, 16, "@db:5432/");
    line("DATABASE_URL", url);
  }
  line("REDIS_URL", "redis://cache:6379");
  line("CACHE_KEY_PREFIX", l.Project + ":");
  if (l.BucketSecret) {
    line("S3_ENDPOINT", kStoreEndpoint);
    line("S3_REGION", kStoreRegion);
    line("S3_ACCESS_KEY_ID", l.Project);
    line("S3_SECRET_ACCESS_KEY", *l.BucketSecret);
    line("S3_BUCKET", l.Project);
    line("S3_PUBLIC_URL", cfg.StorePublicURL(l.Project));
    line("S3_FORCE_PATH_STYLE", "true");
  }
  line("SMTP_HOST", "mail");
  line("SMTP_PORT", "1025");
  line("SMTP_FROM", cfg.SMTPFrom(l.Project));
  line("SMS_API_URL", "http://sms:8080");
  line("SMS_PUBLIC_URL", cfg.QuilloPublicURL());
  return out;
}

std::string renderComposeOverlay(const Layout& l) {
  std::string out =
      fmt::format("# Generated for vesk: project {}. Lives in the vesk home; never commit.\nservices:\n", l.Project);
  const std::string& p = l.Project;
  for (const auto& svc : l.Services) {
    out += fmt::format("    {}:\n        env_file:\n            - {}\n", yamlScalar(svc),
                       yamlScalar(literal(l.EnvFile)));
    if (l.OwnNetwork.count(svc) == 0) out += "        networks:\n            - default\n            - vesk\n";
    if (auto kept = l.Ports.find(svc); kept != l.Ports.end()) {
      // The router holds 80 and 443; the service's other mappings stay.
      if (kept->second.empty()) {
        out += "        ports: !reset []\n";
      } else {
        out += "        ports: !override\n";
        for (const auto& entry : kept->second) out += "            - " + portEntry(entry) + "\n";
      }
    }
    if (svc != l.Routed.Service) continue;
    out += "        labels:\n";
    auto label = [&](const std::string& text) { out += fmt::format("            - \"{}\"\n", text); };
    label("traefik.enable=true");
    label(fmt::format("traefik.http.routers.{}.rule=Host(`{}`)", p, l.Config.ProjectHost(p)));
    label(fmt::format("traefik.http.routers.{}.entrypoints=websecure", p));
    label(fmt::format("traefik.http.routers.{}.tls=true", p));
    label(fmt::format("traefik.http.services.{}.loadbalancer.server.port={}", p, l.Routed.Port));
  }
  out += "\nnetworks:\n    vesk:\n        external: true\n";
  return out;
}

std::string renderVeskYAML(const std::string& project, WithDatabase db) {
  std::string out = fmt::format("project: {}\n", yamlScalar(project));
  if (db == WithDatabase::Yes) out += "resources:\n    postgres: true\n";
  return out;
}

namespace {

constexpr const char* kIgnored[] = {".env.vesk", "compose.vesk.yml", "compose.local.yml"};

}  // namespace

std::string gitignoreWith(const std::string& text) {
  std::set<std::string> present;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line(strings::trim_space(std::string_view(text).substr(pos, end - pos)));
    if (line.starts_with("/")) line.erase(0, 1);
    present.insert(line);
    pos = end + 1;
  }
  // A file written with CRLF line ends keeps them.
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out = text;
  for (const char* name : kIgnored) {
    if (present.count(name)) continue;
    if (!out.empty() && out.back() != '\n') out += eol;
    out += name;
    out += eol;
  }
  return out;
}

}  // namespace vesk::projects
