// Endpoint resolution in the docker client's order: DOCKER_HOST, then
// DOCKER_CONTEXT, then the configuration's currentContext, then the default.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "docker/endpoint.h"
#include "docker/engine.h"
#include "support/crypto.h"
#include "support/json_out.h"
#include "support/strings.h"
#include "support/fs.h"
#include "support/quote.h"

namespace vesk::docker {
namespace {

constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// Has to equal what normaliseHost returns for the default socket, because desktopSocketFallback
// recognises the default by comparing the text.
constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";

// A variable that is set but empty counts as unset, as in the docker client.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The password database covers processes started without HOME. The result is empty when neither
// source knows a directory, and callers have to check for that.
std::string userHome() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

Result<std::string> configDir() {
  // The variable names the directory itself, so ".docker" is not appended to it.
  if (std::string dir = env("DOCKER_CONFIG"); !dir.empty()) return dir;
  std::string home = userHome();
  if (home.empty()) return Error("locating the docker client configuration: $HOME is not defined");
  return fs::join(home, ".docker");
}

// The context store names its directories by this digest of the context name, in lower and upper
// part of the path alike: metadata and TLS files share it.
Result<std::string> sha256Hex(std::string_view text) {
  auto digest = crypto::sha256(text);
  if (!digest.ok()) return digest.error();
  return crypto::hex(*digest);
}

// A string member of a document the docker client wrote: absent and null
// read as empty, any other type is an error naming the key.
Result<std::string> stringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error(std::string(key) + ": expected a string");
  return it->get<std::string>();
}

bool isUnix(std::string_view host) { return host.rfind("unix://", 0) == 0; }

// A host name, an IPv4 address or an IPv6 one (with its zone). Anything
// else could not be dialled, and brackets or control characters in it
// would make the URL the transport is given mean something else.
bool validHostName(std::string_view name) {
  // An empty name passes, which normaliseHost relies on: it replaces the empty name with localhost
  // afterwards.
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative values, which plain char can
    // hold for non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' && c != ':' && c != '%')
      return false;
  }
  return true;
}

}  // namespace

Result<std::string> normaliseHost(std::string_view raw, DefaultPort default_port) {
  std::string host(strings::trim_space(raw));
  auto sep = host.find("://");
  std::string scheme = sep == std::string::npos ? "" : host.substr(0, sep);
  std::string rest = sep == std::string::npos ? "" : host.substr(sep + 3);
  if (scheme == "unix") {
    return "unix://" + (rest.empty() ? std::string(kDefaultSocket) : rest);
  }
  if (scheme == "ssh" || scheme == "npipe" || scheme == "fd") {
    return Error("docker host " + quote(host) + ": " + scheme +
                 ":// endpoints are not supported; use a unix socket (unix://) or tcp (tcp://)");
  }
  if (scheme != "tcp") {
    return Error("docker host " + quote(host) +
                 ": unknown endpoint type; use a unix socket (unix://) or tcp (tcp://)");
  }

  std::string authority = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(authority.size());
  // A lone slash means no path, and request paths bring their own leading slash.
  if (path == "/") path.clear();
  std::string name, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Error("docker host " + quote(host) + ": missing ']'");
    // For "[::1]:2376" the bracket closes at index 4, so three characters from index 1 give "::1",
    // and ":2376" is left for the port.
    name = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return Error("docker host " + quote(host) + ": invalid address");
    }
    port = after.empty() ? "" : after.substr(1);
  } else if (auto colon = authority.find(':');
             colon != std::string::npos && authority.find(':', colon + 1) == std::string::npos) {
    // Taken only with exactly one colon, as in "db:2376". "::1" has more, so it goes to the branch
    // below as a name without a port.
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    name = authority;  // no port, or a bare IPv6 address
  }
  if (!validHostName(name)) return Error("docker host " + quote(host) + ": invalid address");
  if (name.empty()) name = "localhost";
  // Also covers a trailing colon, so "db:" gets the default port like "db" does.
  if (port.empty()) port = default_port == DefaultPort::TLS ? "2376" : "2375";
  // The length limit comes before stoi: five digits reach at most 99999, which fits an int.
  // Together with the digit check and the default port above, it keeps stoi from throwing.
  bool numeric = port.size() <= 5;
  for (char c : port) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  if (!numeric || std::stoi(port) == 0 || std::stoi(port) > 65535) {
    return Error("docker host " + quote(host) + ": invalid port " + quote(port));
  }
  // Puts the brackets back around an IPv6 address; without them the port in "::1:2376" would read
  // as part of it.
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  return "tcp://" + name + ":" + port + path;
}

// Works on text already read; the path serves only to name the file in errors. A missing or null
// currentContext gives an empty string.
Result<std::string> currentContextOf(const std::string& text, const std::string& path) {
  const std::string where = "loading docker client configuration " + path;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(where + ": " + json::exceptionText(e));
  }
  if (!doc.is_object()) return Error(where + ": expected a JSON object");
  auto current = stringMember(doc, "currentContext");
  if (!current) return current.error().wrap(where);
  return current;
}

Result<ContextMeta> parseContextMeta(const std::string& text, const std::string& name, const std::string& path) {
  const std::string where = "context " + quote(name);
  const std::string reading = where + ": reading " + path;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(reading + ": " + json::exceptionText(e));
  }
  // A document that is not an object takes the end iterator, so it gets the same "cannot find
  // docker endpoint" error as one without the member.
  auto endpoints = doc.is_object() ? doc.find("Endpoints") : doc.end();
  if (endpoints == doc.end() || !endpoints->is_object() || !endpoints->contains("docker")) {
    return Error(where + ": cannot find docker endpoint in " + path);
  }
  const auto& docker = endpoints->at("docker");
  if (!docker.is_object()) return Error(reading + ": Endpoints.docker: expected an object");
  ContextMeta meta;
  auto host_field = stringMember(docker, "Host");
  if (!host_field) return host_field.error().wrap(reading + ": Endpoints.docker");
  // May be empty; namedContext then uses the default socket.
  meta.host = *host_field;
  if (auto skip = docker.find("SkipTLSVerify"); skip != docker.end() && !skip->is_null()) {
    if (!skip->is_boolean()) {
      return Error(reading + ": Endpoints.docker.SkipTLSVerify: expected true or false");
    }
    meta.skip_tls_verify = skip->get<bool>();
  }
  return meta;
}

namespace {

// currentContext of config.json; "" when the file or the key is missing.
Result<std::string> currentContext(const std::string& dir) {
  std::string path = fs::join(dir, "config.json");
  auto text = fs::read_file(path);
  if (!text) {
    // A missing file is the normal state of an unconfigured client and leads to the default
    // context. Other failures, such as denied access, are reported.
    if (text.error().is_not_exist()) return std::string();
    return text.error().wrap("loading docker client configuration");
  }
  return currentContextOf(*text, path);
}

// The docker client's Docker Desktop socket, used on macOS when the
// system-wide link to it is off.
std::string desktopSocketFallback(std::string host) {
#ifdef __APPLE__
  // An address other than the default socket was chosen by someone and is left alone.
  if (host != kDefaultHost) return host;
  auto sys = fs::kind_of(std::string(kDefaultSocket));
  // If the probe itself fails, the system socket may still exist, so the host stays as it is.
  if (!sys || *sys != fs::Kind::Missing) return host;
  std::string home = userHome();
  if (home.empty()) return host;
  std::string desktop = fs::join(home, ".docker/run/docker.sock");
  if (auto k = fs::kind_of(desktop); k && *k != fs::Kind::Missing) return "unix://" + desktop;
#endif
  // Reached on macOS too when neither socket exists, so a later connection error names the usual
  // path.
  return host;
}

// The default context: DOCKER_HOST and the TLS variables.
Result<Endpoint> defaultContext(const std::string& docker_host) {
  // Any non-empty value, "0" included, turns TLS on, as in the docker client.
  const bool verify = !env("DOCKER_TLS_VERIFY").empty();
  // DOCKER_TLS alone encrypts without checking the server; DOCKER_TLS_VERIFY does both.
  const bool tls = verify || !env("DOCKER_TLS").empty();
  // Only a wholly unset environment allows the Docker Desktop fallback. A DOCKER_HOST that spells
  // out the default socket is kept as written.
  const bool defaulted = docker_host.empty() && !tls;

  Endpoint ep;
  std::string raw = docker_host;
  if (raw.empty()) raw = tls ? "tcp://localhost:2376" : std::string(kDefaultHost);
  auto host = normaliseHost(raw, tls ? DefaultPort::TLS : DefaultPort::Plain);
  if (!host) return host.error();
  ep.host = defaulted ? desktopSocketFallback(*host) : *host;
  // TLS has no use on a unix socket, so its variables are ignored there and the certificate files
  // are not looked for.
  if (!tls || isUnix(ep.host)) return ep;

  ep.tls = true;
  ep.tls_verify = verify;
  std::string cert_dir = env("DOCKER_CERT_PATH");
  if (cert_dir.empty()) {
    auto dir = configDir();
    if (!dir) return dir.error();
    cert_dir = *dir;
  }
  auto present = [](const std::string& path) -> Result<bool> {
    // A failed probe is kept apart from a missing file: an unreadable directory ends in an error
    // instead of a connection made without its certificates.
    auto k = fs::kind_of(path);
    if (!k) return k.error();
    return *k != fs::Kind::Missing;
  };
  std::string ca = fs::join(cert_dir, "ca.pem");
  auto has_ca = present(ca);
  if (!has_ca) return has_ca.error();
  if (*has_ca) {
    // Without verification a missing CA file is no error and ca_file stays empty.
    ep.ca_file = ca;
  } else if (verify) {
    return sys_error("open", ca, ENOENT);  // the docker client's wording
  }
  // A client certificate needs both halves; a missing one is skipped silently.
  std::string cert = fs::join(cert_dir, "cert.pem"), key = fs::join(cert_dir, "key.pem");
  auto has_cert = present(cert);
  if (!has_cert) return has_cert.error();
  auto has_key = present(key);
  if (!has_key) return has_key.error();
  if (*has_cert && *has_key) {
    ep.cert_file = cert;
    ep.key_file = key;
  }
  return ep;
}

// A named context from the client's context store.
Result<Endpoint> namedContext(const std::string& name, const std::string& dir) {
  auto sha = sha256Hex(name);
  if (!sha) return sha.error();
  const std::string where = "context " + quote(name);
  std::string meta_path = fs::join(dir, "contexts/meta/" + *sha + "/meta.json");
  auto text = fs::read_file(meta_path);
  if (!text) {
    if (text.error().is_not_exist()) {
      return sys_error("open", meta_path, ENOENT).wrap(where + ": context not found");
    }
    return text.error().wrap(where);
  }

  VESK_TRY_ASSIGN(ContextMeta meta, parseContextMeta(*text, name, meta_path));
  const std::string& raw_host = meta.host;
  const bool skip_verify = meta.skip_tls_verify;

  std::string tls_dir = fs::join(dir, "contexts/tls/" + *sha + "/docker");
  auto tls_kind = fs::kind_of(tls_dir);
  if (!tls_kind) return tls_kind.error().wrap(where);
  // As in the docker client, SkipTLSVerify alone also means TLS.
  const bool tls = *tls_kind == fs::Kind::Directory || skip_verify;

  Endpoint ep;
  ep.context = name;
  // A context without a host means the default socket. The Docker Desktop fallback is not tried
  // for named contexts.
  auto host = normaliseHost(raw_host.empty() ? std::string(kDefaultHost) : raw_host,
                            tls ? DefaultPort::TLS : DefaultPort::Plain);
  if (!host) return host.error().wrap(where);
  ep.host = *host;
  if (!tls || isUnix(ep.host)) return ep;

  ep.tls = true;
  // Named contexts verify the server unless told not to, whereas the default context verifies only
  // on request.
  ep.tls_verify = !skip_verify;
  // TLS may be on through SkipTLSVerify alone, and then there is no directory to search.
  if (*tls_kind == fs::Kind::Directory) {
    // Pairs each file name with the Endpoint field it fills. The files count one by one here: a
    // missing one, the CA included, leaves its field empty.
    for (auto [file, field] :
         {std::pair{"ca.pem", &ep.ca_file}, std::pair{"cert.pem", &ep.cert_file},
          std::pair{"key.pem", &ep.key_file}}) {
      std::string path = fs::join(tls_dir, file);
      auto k = fs::kind_of(path);
      if (!k) return k.error().wrap(where);
      if (*k != fs::Kind::Missing) *field = path;
    }
  }
  return ep;
}

Result<Endpoint> resolve() {
  // Decided before the configuration directory is located, so a plain DOCKER_HOST works even where
  // no home directory can be found.
  if (std::string host = env("DOCKER_HOST"); !host.empty()) return defaultContext(host);
  auto dir = configDir();
  if (!dir) return dir.error();
  std::string name = env("DOCKER_CONTEXT");
  if (name.empty()) {
    // Read only when DOCKER_CONTEXT is empty, so a broken config.json does not get in the way of a
    // context chosen there.
    auto current = currentContext(*dir);
    if (!current) return current.error();
    name = *current;
  }
  // "default" is not kept in the context store, so it must not be looked up there. The empty
  // argument is right because DOCKER_HOST is known to be unset by now.
  if (name.empty() || name == "default") return defaultContext("");
  return namedContext(name, *dir);
}

}  // namespace

Result<Endpoint> ResolveEndpoint() {
  auto ep = resolve();
  if (!ep) return ep.error().wrap("unable to resolve docker endpoint");
  return ep;
}

}  // namespace vesk::docker
