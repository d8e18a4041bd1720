#pragma once
// A small HTTP client over TCP (libcurl, loaded on first use) for servers
// the program administers, with time-outs and a cap on the answer's size so
// that a wedged or hostile peer can neither hang a run nor exhaust memory.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace vesk::http {

struct Request {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // scheme, authority, encoded path and query
  // Sent as given, in this order; curl adds no Content-Type or Expect.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string reason;                          // "Not Found"
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Limits {
  long connect_timeout_ms = 5000;
  long total_timeout_ms = 120000;
  size_t max_body_bytes = 64u << 20;
};

// The edge to the network, replaceable in tests. Any HTTP status is a
// response; only failing to get one is an error.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<Response> send(const Request& request) = 0;
};

// libcurl, never through a proxy (the servers are local). Failures name
// the request: "PUT http://localhost:9000/b/: Failed to connect to ...".
// A server that refused, dropped or never answered the connection gives
// ECONNREFUSED, ECONNRESET or ETIMEDOUT as the error's errno.
Result<std::unique_ptr<Transport>> NewTransport(Limits limits = {});

}  // namespace vesk::http
