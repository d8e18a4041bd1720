#pragma once
// A client of the Docker Engine API, reaching the engine the user's docker
// client would (DOCKER_HOST, DOCKER_CONTEXT, the current context of the
// docker client configuration, then the default socket).
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A port of a container as a listing shows it.
struct Port {
  std::string ip;       // host address it is published on; empty when unpublished
  int private_port = 0;
  int public_port = 0;  // host port; 0 when unpublished
  std::string type;     // "tcp", "udp", "sctp"

  bool operator==(const Port&) const = default;
};

// One container of a listing.
struct Container {
  std::string id;
  std::string name;    // without the leading '/'
  std::string state;   // "running", "exited", ...
  std::string health;  // "", "starting", "healthy", "unhealthy"
  std::map<std::string, std::string> labels;
  std::vector<std::string> networks;  // network names, sorted
  std::vector<Port> ports = {};       // in the engine's order
  std::string image_id = {};          // "sha256:...", the image it was created from

  bool operator==(const Container&) const = default;
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// The status line and headers of an answer read off a raw connection, up
// to the blank line that ends them; header names lower-cased, repeats
// joined by ", ".
Result<HTTPResponse> parseAnswerHead(std::string_view head);

// A connection the engine has taken over from HTTP: a raw two-way byte
// stream, such as the attached standard streams of an exec.
class RawStream {
 public:
  virtual ~RawStream() = default;
  // What to poll() for readiness.
  virtual int fd() const = 0;
  // Bytes read into buf, 0 at the end of the stream, or nullopt when none
  // are ready (poll fd() for input, then read again). Read until nullopt
  // before polling: bytes may wait inside the stream.
  virtual Result<std::optional<size_t>> read(char* buf, size_t len) = 0;
  // Bytes taken, 0 when the connection cannot take more yet (poll for output).
  virtual Result<size_t> write(const char* buf, size_t len) = 0;
  // Ends the sending direction only; reading goes on (half-close).
  virtual Status close_write() = 0;
};

struct Hijacked {
  HTTPResponse response;              // status and headers; a body only when refused
  std::unique_ptr<RawStream> stream;  // set when the engine took the connection over
};

// The HTTP edge, replaceable in tests. One request at a time.
class Transport {
 public:
  virtual ~Transport() = default;
  // path includes the query string; body empty for GET/HEAD, sent as
  // application/json otherwise. Any HTTP status is a response, not an error.
  virtual Result<HTTPResponse> request(const std::string& method, const std::string& path,
                                       const std::string& body) = 0;
  // Sends a request asking the engine to take the connection over
  // ("Upgrade: tcp"). With 101 or 200 the stream carries what follows the
  // answer's headers; any other status comes back with its body and no
  // stream. Only establishing the stream is bounded in time.
  virtual Result<Hijacked> hijack(const std::string& method, const std::string& path,
                                  const std::string& body);
};

// Bounds on one request, so a wedged engine or an endless answer fails
// instead of hanging the run or exhausting memory.
struct RequestLimits {
  std::chrono::milliseconds connect{5000};  // establishing the connection
  std::chrono::milliseconds total{10000};   // the whole exchange
  size_t max_answer = size_t{64} << 20;      // body bytes; headers have their own cap
};

// A transport for the endpoint: a unix socket through a socket client of
// our own (no shared library loaded), TCP with optional TLS through
// libcurl. A refused connection reads "Cannot connect to the Docker daemon at <host>.
// Is the docker daemon running?"; a request past its limits reads "engine
// request <method> <path> at <host> timed out after <n>s" or "...: answer
// larger than <n> MiB".
Result<std::unique_ptr<Transport>> NewTransport(const Endpoint& endpoint,
                                                RequestLimits limits = {});

enum class Terminal { Off, On };
enum class Input { Detached, Attached };

struct ExecConfig {
  std::vector<std::string> cmd;
  Terminal terminal = Terminal::Off;
  Input input = Input::Detached;  // standard output and error are always attached
  // "KEY=value" entries added to the container's environment: the way to
  // hand a secret to the command without it showing on a command line.
  std::vector<std::string> env{};
};

struct ExecState {
  bool running = false;
  std::optional<int> exit_code;  // none while running
};

class Client {
 public:
  explicit Client(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Negotiates the API version on first use (GET /_ping) and keeps it:
  // min(server, kMaxAPIVersion); a server without the header counts as
  // 1.24; below kMinAPIVersion is an error. A non-empty DOCKER_API_VERSION
  // is used as it is, without asking the server.
  Result<std::string> APIVersion();

  // Whether the engine answers GET /_ping (negotiating the version on
  // first use). The cheapest request: the reachability test.
  Status Ping();

  // The engine's own version and newest API version (GET /version).
  struct ServerVersion {
    std::string version;      // "27.3.1"
    std::string api_version;  // "1.47"
    // As the engine names itself: its platform ("Docker Engine - Community",
    // "Docker Desktop 4.34.2"), else its engine component ("Podman
    // Engine"), else "Docker Engine".
    std::string name;
  };
  Result<ServerVersion> EngineVersion();

  // GET /containers/json with label filters ("key" or "key=value", ANDed);
  // Which::All includes stopped containers. Health comes from the Health
  // object (API 1.52+) or else the Status text's marker. Not every engine
  // marks the text: with HealthFrom::Record a running container whose
  // listing says nothing of health is asked for its own record's
  // State.Health (GET /containers/{id}/json).
  enum class Which { Running, All };
  enum class HealthFrom { Listing, Record };
  Result<std::vector<Container>> ListContainers(const std::vector<std::string>& label_filters,
                                                Which which, HealthFrom health = HealthFrom::Listing);

  // Raw request with the path prefixed by /v<version>, for operations added
  // later (exec and the like). Statuses from 400 up become errors carrying
  // the daemon's message ("Error response from daemon: ...").
  Result<HTTPResponse> Call(const std::string& method, const std::string& path,
                            const std::string& body = "");

  // Exec instances: a command run in a running container.
  Result<std::string> CreateExec(const std::string& container_id, const ExecConfig& config);
  // Starts the exec attached; the stream is framed (FrameDecoder) when the
  // terminal is off and raw when it is on. Use the terminal setting the
  // exec was created with.
  Result<std::unique_ptr<RawStream>> StartExec(const std::string& exec_id, Terminal terminal);
  Status ResizeExec(const std::string& exec_id, unsigned rows, unsigned cols);
  Result<ExecState> InspectExec(const std::string& exec_id);
  // The exit code once the exec has ended. The engine records it before it
  // ends the stream; a few quick inspections cover a lagging engine, and
  // an exec still running after them is an error.
  Result<int> ExecExitCode(const std::string& exec_id);

 private:
  Result<std::string> recordedHealth(const std::string& id);

  std::unique_ptr<Transport> transport_;
  std::string version_;
};

// A client for the resolved endpoint; nothing is sent until the first call.
Result<std::unique_ptr<Client>> NewClient();

}  // namespace vesk::docker
