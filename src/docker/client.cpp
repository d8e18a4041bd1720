// Version negotiation, error mapping and the container listing.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "docker/engine.h"
#include "support/json_out.h"
#include "support/strings.h"
#include "support/quote.h"

namespace vesk::docker {
namespace {

struct Version {
  int major = 0, minor = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.41"; compared as numbers, so 1.9 < 1.24.
std::optional<Version> parseVersion(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size() || s.size() > 12) {
    return std::nullopt;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (i != dot && !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  }
  return Version{std::atoi(std::string(s.substr(0, dot)).c_str()),
                 std::atoi(std::string(s.substr(dot + 1)).c_str())};
}

std::string format(Version v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }


// The daemon's JSON {"message": ...}, else its raw text, worded like the
// docker client.
Error responseError(const HTTPResponse& resp, const std::string& path) {
  std::string message;
  try {
    auto doc = nlohmann::json::parse(resp.body);
    if (doc.is_object() && doc.contains("message") && doc.at("message").is_string()) {
      message = strings::trim_space(doc.at("message").get<std::string>());
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON: the raw body below.
  }
  if (message.empty()) message = strings::trim_space(resp.body);
  if (message.empty()) {
    return Error("request returned status " + std::to_string(resp.status) +
                 " for API route and version " + path +
                 ", check if the server supports the requested API version");
  }
  return Error("Error response from daemon: " + message);
}

std::string urlEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

// Missing and null read as empty; a value of another type throws.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? std::string() : it->get<std::string>();
}

// Before API 1.52 health is only in the Status text: "Up 5 minutes (healthy)".
std::string healthFromStatusText(std::string_view status) {
  if (status.find("(healthy)") != std::string_view::npos) return "healthy";
  if (status.find("(unhealthy)") != std::string_view::npos) return "unhealthy";
  if (status.find("(health: starting)") != std::string_view::npos) return "starting";
  return "";
}

Container decodeContainer(const nlohmann::json& item) {
  Container c;
  c.id = stringField(item, "Id");
  if (auto names = item.find("Names");
      names != item.end() && !names->is_null() && !names->empty()) {
    c.name = names->at(0).get<std::string>();
    if (!c.name.empty() && c.name.front() == '/') c.name.erase(0, 1);
  }
  c.state = stringField(item, "State");
  if (auto health = item.find("Health"); health != item.end() && health->is_object()) {
    c.health = stringField(*health, "Status");
    if (c.health == "none") c.health.clear();
  } else {
    c.health = healthFromStatusText(stringField(item, "Status"));
  }
  if (auto labels = item.find("Labels"); labels != item.end() && !labels->is_null()) {
    c.labels = labels->get<std::map<std::string, std::string>>();
  }
  if (auto settings = item.find("NetworkSettings");
      settings != item.end() && !settings->is_null()) {
    if (auto nets = settings->find("Networks"); nets != settings->end() && !nets->is_null()) {
      for (const auto& [name, _] : nets->items()) c.networks.push_back(name);
    }
  }
  std::sort(c.networks.begin(), c.networks.end());
  return c;
}

Result<std::vector<Container>> decodeContainers(const std::string& body) {
  try {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_array()) return Error("decoding container list: expected a JSON array");
    std::vector<Container> out;
    for (const auto& item : doc) {
      if (!item.is_object()) return Error("decoding container list: expected a JSON object");
      out.push_back(decodeContainer(item));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error("decoding container list: " + json::exceptionText(e));
  }
}

}  // namespace

Result<std::string> Client::APIVersion() {
  if (!version_.empty()) return version_;

  if (const char* pinned_env = std::getenv("DOCKER_API_VERSION"); pinned_env && *pinned_env) {
    std::string_view pinned = pinned_env;
    if (!pinned.empty() && pinned.front() == 'v') pinned.remove_prefix(1);
    auto v = parseVersion(pinned);
    if (!v)
      return Error("invalid DOCKER_API_VERSION " + quote(pinned_env) +
                   ": want a version like 1.41");
    version_ = format(*v);
    return version_;
  }

  auto resp = transport_->request("GET", "/_ping", "");
  if (!resp) return resp.error();
  std::string server;
  if (auto it = resp->headers.find("api-version"); it != resp->headers.end()) {
    server = strings::trim_space(it->second);
  }
  if (server.empty()) {
    if (resp->status >= 400) return responseError(*resp, "/_ping");
    server = kMinAPIVersion;  // daemons too old to send the header
  }
  auto v = parseVersion(server);
  if (!v) {
    return Error("negotiating the Docker Engine API version: the daemon sent " + quote(server));
  }
  const Version min = *parseVersion(kMinAPIVersion), max = *parseVersion(kMaxAPIVersion);
  if (*v < min) {
    return Error("Docker Engine API version " + server + " is too old; vesk needs " +
                 std::string(kMinAPIVersion) + " or later");
  }
  version_ = format(std::min(*v, max));
  return version_;
}

Result<HTTPResponse> Client::Call(const std::string& method, const std::string& path,
                                  const std::string& body) {
  auto version = APIVersion();
  if (!version) return version.error();
  std::string full = "/v" + *version + path;
  auto resp = transport_->request(method, full, body);
  if (!resp) return resp.error();
  // Below 400 is success, as for the docker client (304: nothing to do).
  if (resp->status >= 400) return responseError(*resp, full);
  return resp;
}

Result<std::vector<Container>> Client::ListContainers(const std::vector<std::string>& label_filters,
                                                      Which which) {
  std::string query;
  if (which == Which::All) query = "all=1";
  if (!label_filters.empty()) {
    nlohmann::json filters = {{"label", label_filters}};
    query += (query.empty() ? "" : "&") + std::string("filters=") +
             urlEncode(filters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  auto resp = Call("GET", "/containers/json" + (query.empty() ? "" : "?" + query));
  if (!resp) return resp.error();
  return decodeContainers(resp->body);
}

Result<std::unique_ptr<Client>> NewClient() {
  auto endpoint = ResolveEndpoint();
  if (!endpoint) return endpoint.error();
  auto transport = NewTransport(*endpoint);
  if (!transport)
    return transport.error().wrap("connecting to the Docker daemon at " + endpoint->host);
  return std::make_unique<Client>(std::move(*transport));
}

}  // namespace vesk::docker
