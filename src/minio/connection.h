#pragma once
// What both object-store clients share: where the server is, whose
// credentials sign, and sending one signed request.
#include <functional>
#include <memory>
#include <string>

#include "minio/sigv4.h"
#include "support/error.h"
#include "support/http.h"
#include "support/timefmt.h"

namespace vesk::minio {

inline constexpr const char* kDefaultEndpoint = "localhost:9000";
inline constexpr const char* kDefaultRootUser = "vesk";
inline constexpr const char* kDefaultRootPassword = "keltomar";
// Test-only: points the clients at another address than the stack's.
inline constexpr const char* kTestEndpointVariable = "VESK_TEST_STORE_ENDPOINT";

struct Settings {
  std::string endpoint = kDefaultEndpoint;  // host:port, plain HTTP
  std::string access_key = kDefaultRootUser;
  std::string secret_key = kDefaultRootPassword;
};

// MINIO_ROOT_USER and MINIO_ROOT_PASSWORD when set and not empty, else the
// stack's defaults; the endpoint is the stack's.
Settings settingsFromEnvironment();

// Refuses settings a request could not be built from.
Status checkSettings(const Settings& settings);

struct Call {
  Call(std::string m, std::string p, std::string r = "")
      : method(std::move(m)), path(std::move(p)), region(std::move(r)) {}

  std::string method;
  std::string path;  // unencoded: "/<bucket>/", "/minio/admin/v3/add-user"
  sigv4::Params query;
  sigv4::Headers headers;    // extra headers, all signed
  std::string body;
  std::string payload_hash;  // empty: the hex SHA-256 of the body
  std::string region;        // of the signature's scope; may be empty
};

class Connection {
 public:
  using Clock = std::function<Time()>;
  Connection(Settings settings, std::unique_ptr<http::Transport> transport, Clock clock = now_utc)
      : settings_(std::move(settings)), transport_(std::move(transport)), clock_(std::move(clock)) {}

  // Signs and sends; any HTTP status is a response.
  Result<http::Response> send(const Call& call);
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
  std::unique_ptr<http::Transport> transport_;
  Clock clock_;
};

}  // namespace vesk::minio
