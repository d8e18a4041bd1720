// Version negotiation, error mapping and the container listing.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "docker/engine.h"
#include "support/json_out.h"
#include "support/strings.h"
#include "support/quote.h"

namespace vesk::docker {
namespace {

// Speaks to the Docker engine over a transport, turning method calls into HTTP requests and JSON
// answers into structs. APIVersion settles the API version once and keeps it in version_; Call,
// recordedHealth and StartExec ask it before they build a path, so the first of them may send a
// ping first. A status of 400 or more becomes an Error carrying the daemon's own message. The
// field helpers read absent and null members as empty and refuse a wrong type. For an exec,
// CreateExec yields the id that StartExec, ResizeExec, InspectExec and ExecExitCode then take.
struct Version {
  // The defaulted comparison goes through the members in declaration order, so major has to stay
  // first. With the two swapped, 2.0 would sort below 1.41.
  int major = 0, minor = 0;
  auto operator<=>(const Version&) const = default;
};

// "1.41"; compared as numbers, so 1.9 < 1.24. Parts too large for an int
// are not a version.
std::optional<Version> parseVersion(std::string_view s) {
  // Only the first dot splits. "1.41.2" leaves "41.2" as the minor part, where from_chars stops at
  // the second dot and the end check refuses it.
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<int> {
    int v = 0;
    // from_chars accepts a minus sign for an int, so the leading digit is checked here; "-1.41" is
    // not a version.
    if (part.empty() || !std::isdigit(static_cast<unsigned char>(part.front()))) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
  };
  auto major = number(s.substr(0, dot)), minor = number(s.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return Version{*major, *minor};
}

// Writes the numbers back instead of the text they came from, so "1.041" is stored and sent as
// "1.41".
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
  // Reached with an empty message when the body is not JSON, has no string under "message", or has
  // only white space there.
  if (message.empty()) message = strings::trim_space(resp.body);
  // With nothing from the daemon to quote, the status and the path are all there is to report.
  if (message.empty()) {
    return Error("request returned status " + std::to_string(resp.status) +
                 " for API route and version " + path +
                 ", check if the server supports the requested API version");
  }
  return Error("Error response from daemon: " + message);
}

// Missing and null read as empty; a value of another type is an error.
Result<std::string> stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Error(std::string(key) + ": expected a string");
  return it->get<std::string>();
}

// An object member, or nullptr when absent or null; another type is an error.
Result<const nlohmann::json*> objectField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // The cast makes this a successful Result holding a null pointer. Callers therefore test twice:
  // the Result for a wrong type, then the pointer for absence.
  if (it == obj.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!it->is_object()) return Error(std::string(key) + ": expected an object");
  // Points into obj, so it holds only as long as that document lives unchanged.
  return &*it;
}

// An integer member that fits an int; absent and null read as none.
Result<std::optional<int>> intField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int>();
  bool fits = false;
  // Unsigned values go first because is_number_integer is true for them too. Read as a signed
  // 64-bit number, 18446744073709551615 would become -1 and pass the range check.
  if (it->is_number_unsigned()) {
    fits = it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    fits = v >= INT_MIN && v <= INT_MAX;
  } else {
    // Fractions end up here, and so does 1.0, which the parser stores as a float.
    return Error(std::string(key) + ": expected an integer");
  }
  if (!fits) return Error(std::string(key) + ": out of range");
  return std::optional<int>(it->get<int>());
}

// Before API 1.52 health is only in the Status text: "Up 5 minutes (healthy)".
std::string healthFromStatusText(std::string_view status) {
  // The parentheses are part of the search: a bare "healthy" would also be found inside
  // "(unhealthy)".
  if (status.find("(healthy)") != std::string_view::npos) return "healthy";
  if (status.find("(unhealthy)") != std::string_view::npos) return "unhealthy";
  if (status.find("(health: starting)") != std::string_view::npos) return "starting";
  return "";
}

// A listed container and whether the listing said anything of its health.
struct Listed {
  Container c;
  // Needed beside the health string because an empty one is ambiguous: the engine may have
  // reported no health check, or said nothing at all. ListContainers looks further only in the
  // second case.
  bool health_listed = false;
};

// Fills one container from its listing entry. Absent members leave empty values, while the first
// member of a wrong type ends the decoding with an error that names it; decodeContainers adds the
// context.
Result<Listed> decodeContainer(const nlohmann::json& item) {
  Listed l;
  Container& c = l.c;
  VESK_TRY_ASSIGN(c.id, stringField(item, "Id"));
  // Only the first name is kept, without its leading slash: "/web" becomes "web". A container
  // without names keeps an empty one.
  if (auto names = item.find("Names"); names != item.end() && !names->is_null()) {
    if (!names->is_array()) return Error("Names: expected an array");
    if (!names->empty()) {
      if (!names->front().is_string()) return Error("Names: expected strings");
      c.name = names->front().get<std::string>();
    }
    if (!c.name.empty() && c.name.front() == '/') c.name.erase(0, 1);
  }
  VESK_TRY_ASSIGN(c.state, stringField(item, "State"));
  VESK_TRY_ASSIGN(c.image_id, stringField(item, "ImageID"));
  auto health = item.find("Health");
  if (health != item.end() && health->is_object()) {
    VESK_TRY_ASSIGN(c.health, stringField(*health, "Status"));
    // "none" is the engine's word for having no health check. It becomes empty here and in
    // recordedHealth, so callers have one value to test for.
    if (c.health == "none") c.health.clear();
    // Set even when the status was "none" or missing: the object itself is the answer, and asking
    // for the record would add nothing.
    l.health_listed = true;
  } else {
    VESK_TRY_ASSIGN(std::string status, stringField(item, "Status"));
    c.health = healthFromStatusText(status);
    // "Up 5 minutes" gives no health and leaves the flag false, because this text cannot tell a
    // container without a health check from an engine that leaves health out of it.
    l.health_listed = !c.health.empty();
  }
  VESK_TRY_ASSIGN(const nlohmann::json* labels, objectField(item, "Labels"));
  if (labels) {
    for (const auto& [key, value] : labels->items()) {
      if (!value.is_string()) return Error("Labels: expected string values");
      c.labels.emplace(key, value.get<std::string>());
    }
  }
  VESK_TRY_ASSIGN(const nlohmann::json* settings, objectField(item, "NetworkSettings"));
  if (settings) {
    VESK_TRY_ASSIGN(const nlohmann::json* nets, objectField(*settings, "Networks"));
    if (nets) {
      for (const auto& [name, _] : nets->items()) c.networks.push_back(name);
    }
  }
  // Keeps the order of the names independent of how the engine or the JSON library orders the
  // members.
  std::sort(c.networks.begin(), c.networks.end());
  if (auto ports = item.find("Ports"); ports != item.end() && !ports->is_null()) {
    if (!ports->is_array()) return Error("Ports: expected an array");
    for (const auto& p : *ports) {
      if (!p.is_object()) return Error("Ports: expected objects");
      Port port;
      VESK_TRY_ASSIGN(port.ip, stringField(p, "IP"));
      VESK_TRY_ASSIGN(port.type, stringField(p, "Type"));
      VESK_TRY_ASSIGN(auto priv, intField(p, "PrivatePort"));
      VESK_TRY_ASSIGN(auto pub, intField(p, "PublicPort"));
      // Zero stands for an absent port. An exposed port that is not published has no PublicPort,
      // so its public_port is 0.
      port.private_port = priv.value_or(0);
      port.public_port = pub.value_or(0);
      c.ports.push_back(std::move(port));
    }
  }
  return l;
}

// The listing is taken whole or not at all: one malformed entry fails the call instead of dropping
// a container from the result unnoticed.
Result<std::vector<Listed>> decodeContainers(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error("decoding container list: " + json::exceptionText(e));
  }
  if (!doc.is_array()) return Error("decoding container list: expected a JSON array");
  std::vector<Listed> out;
  for (const auto& item : doc) {
    if (!item.is_object()) return Error("decoding container list: expected a JSON object");
    auto c = decodeContainer(item);
    if (!c) return c.error().wrap("decoding container list");
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace

// Returns the version to put in request paths. version_ is filled only on success, so after a
// failure the next call tries again.
Result<std::string> Client::APIVersion() {
  if (!version_.empty()) return version_;

  // A pinned version is taken as it is: no request is sent, and the minimum and maximum further
  // down are not applied to it.
  if (const char* pinned_env = std::getenv("DOCKER_API_VERSION"); pinned_env && *pinned_env) {
    std::string_view pinned = pinned_env;
    // One leading "v" is allowed, so "v1.41" and "1.41" pin the same version.
    if (!pinned.empty() && pinned.front() == 'v') pinned.remove_prefix(1);
    auto v = parseVersion(pinned);
    if (!v)
      return Error("invalid DOCKER_API_VERSION " + quote(pinned_env) +
                   ": want a version like 1.41");
    version_ = format(*v);
    return version_;
  }

  // The path has no version prefix, since none is known yet. Going through Call would lead
  // straight back here.
  auto resp = transport_->request("GET", "/_ping", "");
  if (!resp) return resp.error();
  std::string server;
  if (auto it = resp->headers.find("api-version"); it != resp->headers.end()) {
    server = strings::trim_space(it->second);
  }
  // The status matters only without the header: an error answer that still names a version is
  // enough to negotiate with.
  if (server.empty()) {
    if (resp->status >= 400) return responseError(*resp, "/_ping");
    server = kMinAPIVersion;  // daemons too old to send the header
  }
  auto v = parseVersion(server);
  if (!v) {
    return Error("negotiating the Docker Engine API version: the daemon sent " + quote(server));
  }
  // Dereferenced without a check, so both constants must stay in the major.minor form that
  // parseVersion accepts.
  const Version min = *parseVersion(kMinAPIVersion), max = *parseVersion(kMaxAPIVersion);
  if (*v < min) {
    return Error("Docker Engine API version " + server + " is too old; vesk needs " +
                 std::string(kMinAPIVersion) + " or later");
  }
  // The lower of the two sides wins. If the maximum were 1.45, a daemon at 1.50 would be addressed
  // as 1.45 and one at 1.41 as 1.41.
  version_ = format(std::min(*v, max));
  return version_;
}

Status Client::Ping() {
  // Has to be read before APIVersion runs, because that call fills version_ and the answer would
  // then be true every time.
  const bool negotiated = !version_.empty();
  if (!negotiated) {
    VESK_TRY_ASSIGN(std::string v, APIVersion());
    (void)v;
    // Negotiation asked the engine unless the version was pinned.
    const char* pinned = std::getenv("DOCKER_API_VERSION");
    if (!pinned || !*pinned) return Status::Ok();
  }
  // Sent when the version was already known or came from the environment, since in both cases
  // nothing has reached the engine during this call.
  VESK_TRY_ASSIGN(HTTPResponse resp, transport_->request("GET", "/_ping", ""));
  if (resp.status >= 400) return responseError(resp, "/_ping");
  return Status::Ok();
}

// Sends a request under the settled version. The path starts with a slash and brings its own
// query: "/containers/json" goes out as "/v1.41/containers/json". The body comes back undecoded.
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
                                                      Which which, HealthFrom health) {
  std::string query;
  // Without this parameter the engine lists running containers only.
  if (which == Which::All) query = "all=1";
  if (!label_filters.empty()) {
    nlohmann::json filters = {{"label", label_filters}};
    // Produces "filters=" and the encoded form of {"label":["a=b"]}, after an "&" if "all=1"
    // stands before it. The replace handler matters because dump would otherwise throw on a label
    // that is not valid UTF-8, and nothing here catches that.
    query += (query.empty() ? "" : "&") + std::string("filters=") +
             strings::percent_encode(filters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  auto resp = Call("GET", "/containers/json" + (query.empty() ? "" : "?" + query));
  if (!resp) return resp.error();
  VESK_TRY_ASSIGN(std::vector<Listed> listed, decodeContainers(resp->body));
  std::vector<Container> out;
  out.reserve(listed.size());
  for (auto& l : listed) {
    // Each container that passes this test costs one more request, so it is limited to running
    // ones whose listing was silent and to callers that asked for the record.
    if (health == HealthFrom::Record && !l.health_listed && l.c.state == "running") {
      VESK_TRY_ASSIGN(l.c.health, recordedHealth(l.c.id));
    }
    out.push_back(std::move(l.c));
  }
  return out;
}

// State.Health.Status of the container's own record; empty without a
// health check, or when the container has gone since the listing.
Result<std::string> Client::recordedHealth(const std::string& id) {
  // Builds the path and checks the status itself because Call would turn a 404 into an error, and
  // here a 404 only means the container was removed in the meantime.
  VESK_TRY_ASSIGN(std::string version, APIVersion());
  const std::string path = "/v" + version + "/containers/" + strings::percent_encode(id) + "/json";
  VESK_TRY_ASSIGN(HTTPResponse resp, transport_->request("GET", path, ""));
  if (resp.status == 404) return std::string();
  if (resp.status >= 400) return responseError(resp, path);
  // The helpers report just the key or the parse error; this adds which container's record was at
  // fault.
  auto fail = [&](const Error& e) { return e.wrap("decoding the record of container " + id); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(resp.body);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(json::exceptionText(e)));
  }
  if (!doc.is_object()) return fail(Error("expected a JSON object"));
  auto state = objectField(doc, "State");
  if (!state) return fail(state.error());
  if (!*state) return std::string();
  auto h = objectField(**state, "Health");
  if (!h) return fail(h.error());
  if (!*h) return std::string();
  auto status = stringField(**h, "Status");
  if (!status) return fail(status.error());
  if (*status == "none") return std::string();
  return *status;
}

namespace {

// A JSON answer that must be an object.
Result<nlohmann::json> decodeObject(const std::string& body) {
  // Callers look members up by key straight away, so arrays and plain values are refused here.
  // Errors carry no context, which each caller adds with wrap.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(json::exceptionText(e));
  }
  if (!doc.is_object()) return Error("expected a JSON object");
  return doc;
}

// Platform.Name names a product ("Docker Engine - Community"), except on
// engines that put their OS triple there ("linux/amd64/fedora-38"); the
// engine component then carries the name ("Podman Engine"). Docker's own
// component is just "Engine".
std::string engineName(const nlohmann::json& doc) {
  // This function cannot fail. A Platform or Name of the wrong type counts as missing, and the
  // search moves on to the components.
  if (auto platform = objectField(doc, "Platform"); platform && *platform) {
    auto name = stringField(**platform, "Name");
    if (name && !strings::trim_space(*name).empty() && name->find('/') == std::string::npos)
      return std::string(strings::trim_space(*name));
  }
  if (auto components = doc.find("Components"); components != doc.end() && components->is_array()) {
    for (const auto& c : *components) {
      if (!c.is_object()) continue;
      auto name = stringField(c, "Name");
      if (!name) continue;
      const std::string_view n = strings::trim_space(*name);
      // " Engine" with its space is seven characters, so a word must stand before it: "Podman
      // Engine" has thirteen and matches, plain "Engine" does not.
      if (n.size() > 7 && n.ends_with(" Engine")) return std::string(n);
    }
  }
  return "Docker Engine";
}

}  // namespace

// Version strings the engine leaves out come back empty; only a wrong type is an error.
Result<Client::ServerVersion> Client::EngineVersion() {
  VESK_TRY_ASSIGN(auto resp, Call("GET", "/version"));
  auto doc = decodeObject(resp.body);
  if (!doc) return doc.error().wrap("decoding engine version");
  ServerVersion v;
  auto version = stringField(*doc, "Version");
  auto api = stringField(*doc, "ApiVersion");
  if (!version) return version.error().wrap("decoding engine version");
  if (!api) return api.error().wrap("decoding engine version");
  v.version = std::move(*version);
  v.api_version = std::move(*api);
  v.name = engineName(*doc);
  return v;
}

// Registers the command with the engine and returns its id. Nothing runs until StartExec is called
// with that id.
Result<std::string> Client::CreateExec(const std::string& container_id, const ExecConfig& config) {
  nlohmann::json req = {
      {"AttachStdin", config.input == Input::Attached},
      {"AttachStdout", true},
      {"AttachStderr", true},
      {"Tty", config.terminal == Terminal::On},
      {"Cmd", config.cmd},
  };
  if (!config.env.empty()) req["Env"] = config.env;
  std::string body;
  try {
    // The strict dump is deliberate, unlike the one for label filters: replacing bad bytes would
    // run a different command from the one asked for. It covers the environment entries too.
    body = req.dump();
  } catch (const nlohmann::json::exception&) {
    return Error("exec command is not valid UTF-8");
  }
  VESK_TRY_ASSIGN(auto resp, Call("POST", "/containers/" + strings::percent_encode(container_id) + "/exec", body));
  auto doc = decodeObject(resp.body);
  if (!doc) return doc.error().wrap("decoding exec instance");
  auto id = stringField(*doc, "Id");
  if (!id) return id.error().wrap("decoding exec instance");
  // An empty id would make the later calls ask for paths such as "/exec//start".
  if (id->empty()) return Error("decoding exec instance: no Id");
  return *id;
}

// Starts the command and hands its connection to the caller, who owns the stream. Call cannot
// serve here because it returns a finished response, so the version prefix and the error mapping
// are repeated.
Result<std::unique_ptr<RawStream>> Client::StartExec(const std::string& exec_id,
                                                     Terminal terminal) {
  VESK_TRY_ASSIGN(std::string version, APIVersion());
  const std::string path = "/v" + version + "/exec/" + strings::percent_encode(exec_id) + "/start";
  const std::string body = std::string(R"({"Detach":false,"Tty":)") +
                           (terminal == Terminal::On ? "true" : "false") + "}";
  VESK_TRY_ASSIGN(Hijacked h, transport_->hijack("POST", path, body));
  // A stream means the engine gave the connection over, whatever the status. Without one, even a
  // status below 400 is a failure, since there is nothing to read output from.
  if (h.stream) return std::move(h.stream);
  if (h.response.status >= 400) return responseError(h.response, path);
  return Error("starting exec: the engine answered " + std::to_string(h.response.status) +
               " instead of taking the connection over");
}

// Rows go out as the height and columns as the width, so 24 rows by 80 columns become
// "?h=24&w=80".
Status Client::ResizeExec(const std::string& exec_id, unsigned rows, unsigned cols) {
  auto r = Call("POST", "/exec/" + strings::percent_encode(exec_id) + "/resize?h=" + std::to_string(rows) +
                            "&w=" + std::to_string(cols));
  if (!r) return r.error();
  return Status::Ok();
}

Result<ExecState> Client::InspectExec(const std::string& exec_id) {
  VESK_TRY_ASSIGN(auto resp, Call("GET", "/exec/" + strings::percent_encode(exec_id) + "/json"));
  auto doc = decodeObject(resp.body);
  if (!doc) return doc.error().wrap("decoding exec state");
  ExecState st;
  if (auto running = doc->find("Running"); running != doc->end() && !running->is_null()) {
    if (!running->is_boolean()) return Error("decoding exec state: Running: expected true or false");
    st.running = running->get<bool>();
  }
  auto code = intField(*doc, "ExitCode");
  if (!code) return code.error().wrap("decoding exec state");
  // Stays without a value when the engine sends null or no code, which keeps "no code yet" apart
  // from an exit code of 0.
  st.exit_code = *code;
  return st;
}

// Polls until the engine reports the command as ended. Attempts 0 to 50 make at most 51
// inspections with 50 pauses of 20 ms between them, about one second plus the time of the
// requests.
Result<int> Client::ExecExitCode(const std::string& exec_id) {
  for (int attempt = 0;; ++attempt) {
    VESK_TRY_ASSIGN(ExecState st, InspectExec(exec_id));
    if (!st.running) {
      // An ended command without a code is an error, not a made-up 0 that would read as success.
      if (!st.exit_code) return Error("exec " + exec_id + " ended without an exit code");
      return *st.exit_code;
    }
    // Tested before the pause, so the last attempt gives up at once.
    if (attempt == 50) return Error("exec " + exec_id + " is still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Resolution errors already say what failed and pass unchanged, while transport errors gain the
// host. The client takes over the transport.
Result<std::unique_ptr<Client>> NewClient() {
  auto endpoint = ResolveEndpoint();
  if (!endpoint) return endpoint.error();
  auto transport = NewTransport(*endpoint);
  if (!transport)
    return transport.error().wrap("connecting to the Docker daemon at " + endpoint->host);
  return std::make_unique<Client>(std::move(*transport));
}

}  // namespace vesk::docker
