#pragma once
// A client of the Docker Engine API, reaching the engine the user's docker
// client would (DOCKER_HOST, DOCKER_CONTEXT, the current context of the
// docker client configuration, then the default socket).
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace vesk::docker {

// Where and how to reach the engine.
struct Endpoint {
  std::string host;                 // normalised: "unix:///var/run/docker.sock", "tcp://h:2376"
  std::string context = "default";  // the docker client context it came from
  bool tls = false;                 // https; only ever set for tcp hosts
  bool tls_verify = true;           // verify the server's certificate
  std::string ca_file, cert_file, key_file;  // empty when not given

  bool operator==(const Endpoint&) const = default;
};

// Resolves the endpoint from the environment and the docker client
// configuration, in the docker client's order of precedence. Errors read
// "unable to resolve docker endpoint: ..."; ssh, npipe and fd hosts are
// refused.
Result<Endpoint> ResolveEndpoint();

// The range of Engine API versions this client speaks.
inline constexpr const char* kMinAPIVersion = "1.24";
inline constexpr const char* kMaxAPIVersion = "1.47";

// One container of a listing.
struct Container {
  std::string id;
  std::string name;    // without the leading '/'
  std::string state;   // "running", "exited", ...
  std::string health;  // "", "starting", "healthy", "unhealthy"
  std::map<std::string, std::string> labels;
  std::vector<std::string> networks;  // network names, sorted

  bool operator==(const Container&) const = default;
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// The HTTP edge, replaceable in tests. One request at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // path includes the query string; body empty for GET/HEAD, sent as
  // application/json otherwise. Any HTTP status is a response, not an error.
  virtual Result<HTTPResponse> request(const std::string& method, const std::string& path,
                                       const std::string& body) = 0;
};

// Bounds on one request, so a wedged engine or an endless answer fails
// instead of hanging the run or exhausting memory.
struct RequestLimits {
  std::chrono::milliseconds connect{5000};  // establishing the connection
  std::chrono::milliseconds total{10000};   // the whole exchange
  size_t max_answer = size_t{64} << 20;      // body bytes; headers have their own cap
};

// libcurl over the endpoint (unix socket, or TCP with optional TLS). A
// refused connection reads "Cannot connect to the Docker daemon at <host>.
// Is the docker daemon running?"; a request past its limits reads "engine
// request <method> <path> at <host> timed out after <n>s" or "...: answer
// larger than <n> MiB".
Result<std::unique_ptr<Transport>> NewTransport(const Endpoint& endpoint,
                                                RequestLimits limits = {});

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Negotiates the API version on first use (GET /_ping) and keeps it:
  // min(server, kMaxAPIVersion); a server without the header counts as
  // 1.24; below kMinAPIVersion is an error. A non-empty DOCKER_API_VERSION
  // is used as it is, without asking the server.
  Result<std::string> APIVersion();

  // GET /containers/json with label filters ("key" or "key=value", ANDed);
  // Which::All includes stopped containers. Health comes from the Health
  // object (API 1.52+) or else the Status text.
  enum class Which { Running, All };
  Result<std::vector<Container>> ListContainers(const std::vector<std::string>& label_filters,
                                                Which which);

  // Raw request with the path prefixed by /v<version>, for operations added
  // later (exec and the like). Statuses from 400 up become errors carrying
  // the daemon's message ("Error response from daemon: ...").
  Result<HTTPResponse> Call(const std::string& method, const std::string& path,
                            const std::string& body = "");

 private:
  std::unique_ptr<Transport> transport_;
  std::string version_;
};

// A client for the resolved endpoint; nothing is sent until the first call.
Result<std::unique_ptr<Client>> NewClient();

}  // namespace vesk::docker
