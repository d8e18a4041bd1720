/*
 * Loads, checks and saves the configuration, whose one setting handled here is the root domain,
 * and derives host names, URLs and certificate file names from it. Text from disk goes through
 * decode and then Normalize; Save normalises again before writing. The derived names are plain
 * concatenation without checks of their own, so they rely on RootDomain having been normalised.
 */
#include "config/config.h"

#include "support/atomic_file.h"
#include "support/fs.h"
#include "support/json_out.h"
#include "support/quote.h"
#include "support/strings.h"

namespace vesk::config {
namespace {

// Host-name labels (RFC 1123): letters, digits and inner hyphens, 1 to 63
// bytes each, 253 in all. Anything else could end up in the rendered
// Compose and Traefik files as more than a name.
bool isDNSName(std::string_view name) {
  if (name.size() > 253) return false;
  for (std::string_view label : strings::split(name, '.')) {
    // An empty label comes from two dots in a row, as in "a..b", or from an empty name.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

std::string typeName(const json::Value& v) { return v.type_name(); }

// Changes cfg only when root_domain holds a string. A null document, a missing key or a null value
// keeps the value cfg came with, and other keys are ignored.
Status decode(const std::string& text, Config& cfg) {
  json::Value doc;
  if (std::string err; !json::parse(text, doc, err)) return Error(err);
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Error("expected a JSON object, found " + typeName(doc));
  auto it = doc.find("root_domain");
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return Error("root_domain: expected a string, found " + typeName(*it));
  cfg.RootDomain = it->get<std::string>();
  return {};
}

}  // namespace

// Trims blanks, then outer dots, then lowercases: " .Dev.Test. " becomes "dev.test". RootDomain is
// assigned only after the checks pass, so on failure it keeps its old value, which the error
// message quotes.
Status Config::Normalize() {
  std::string_view v = strings::trim_space(RootDomain);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  std::string out = strings::to_lower(v);
  if (out.empty()) return Error("root_domain cannot be empty");
  if (!isDNSName(out)) return Error("invalid root_domain " + quote(RootDomain));
  RootDomain = std::move(out);
  return {};
}

// With root domain "dev.test", service "mail" gives "mail.dev.test", while project "shop" gives
// "shop.vesk.dev.test" through ProjectHost.
std::string Config::ServiceHost(std::string_view service) const {
  return std::string(service) + "." + RootDomain;
}
std::string Config::ProjectDomain() const { return "vesk." + RootDomain; }
std::string Config::ProjectHost(std::string_view project) const {
  return std::string(project) + "." + ProjectDomain();
}
std::string Config::StorePublicURL(std::string_view bucket) const {
  return "https://" + ServiceHost("store") + "/" + std::string(bucket);
}
std::string Config::QuilloPublicURL() const { return "https://" + ServiceHost("sms"); }
std::string Config::SMTPFrom(std::string_view project) const { return "hello@" + ProjectHost(project); }
// The four certificate names below replace the ones in the embedded traefik/dynamic/tls.yml, so
// they must match the names of the files in use exactly.
std::string Config::ServiceCertFile() const { return "traefik." + RootDomain + "+3.pem"; }
std::string Config::ServiceCertKeyFile() const { return "traefik." + RootDomain + "+3-key.pem"; }
std::string Config::ProjectWildcardCertFile() const { return "_wildcard.vesk." + RootDomain + "+1.pem"; }
std::string Config::ProjectWildcardCertKeyFile() const {
  return "_wildcard.vesk." + RootDomain + "+1-key.pem";
}

Result<Config> Decode(const std::string& text) {
  Config cfg;
  if (auto st = decode(text, cfg); !st) return st.error().wrap("parsing config file");
  if (auto st = cfg.Normalize(); !st) return st.error();
  return cfg;
}

Result<Config> Load(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) {
    // A missing file means defaults; any other read error is reported, so an unreadable config is
    // not mistaken for an absent one.
    if (text.error().is_not_exist()) return Config{};
    return text.error().wrap("reading config file");
  }
  return Decode(*text);
}

// Takes cfg by value, so normalising does not alter the caller's copy. The document is built
// afresh with root_domain alone, so other keys in an existing file are not carried over.
Status Save(const std::string& path, Config cfg) {
  if (auto st = cfg.Normalize(); !st) return st;
  if (auto st = fs::mkdir_all(fs::dir_name(path), 0755); !st)
    return st.error().wrap("creating config directory");
  json::Value doc = json::Value::object();
  doc["root_domain"] = cfg.RootDomain;
  std::string data = json::encode(doc, json::Layout::Indent4) + "\n";
  // Replaced whole, so neither a crash nor a concurrent set-domain can leave
  // a truncated config that would stop every command.
  if (auto st = fs::write_file_atomic(path, data, 0644); !st)
    return st.error().wrap("writing config file");
  return {};
}

}  // namespace vesk::config
