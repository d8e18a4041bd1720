/*
 * Turns a call description into an AWS Signature Version 4 request over plain HTTP and hands it to
 * the transport. Endpoint and credentials come from the environment or built-in defaults, and a
 * separate check rejects unusable ones. The answer goes back uninterpreted, so callers judge the
 * HTTP status.
 */
#include "minio/connection.h"

#include <cstdlib>

#include "support/crypto.h"

namespace vesk::minio {
namespace {

// A variable set to the empty string counts as unset and gives the fallback.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

Settings settingsFromEnvironment() {
  Settings s;
  s.endpoint = envOr(kTestEndpointVariable, kDefaultEndpoint);
  s.access_key = envOr("MINIO_ROOT_USER", kDefaultRootUser);
  s.secret_key = envOr("MINIO_ROOT_PASSWORD", kDefaultRootPassword);
  return s;
}

Status checkSettings(const Settings& s) {
  if (s.endpoint.empty()) return Error("endpoint is empty");
  if (s.endpoint.find_first_of("/?#@ ") != std::string::npos)
    return Error("endpoint " + s.endpoint + " must be host:port without a scheme or path");
  if (s.access_key.empty() || s.secret_key.empty()) return Error("access key and secret key are required");
  return Status::Ok();
}

Result<http::Response> Connection::send(const Call& call) {
  std::string payload_hash = call.payload_hash;
  // A hash supplied by the caller is used as it stands, without comparing it to the body; an empty
  // body is still hashed.
  if (payload_hash.empty()) {
    VESK_TRY_ASSIGN(std::string digest, crypto::sha256(call.body));
    payload_hash = crypto::hex(digest);
  }
  sigv4::Input in;
  in.method = call.method;
  in.canonical_uri = sigv4::encodePath(call.path);
  in.canonical_query = sigv4::canonicalQuery(call.query);
  // The clock is read once, so the signature and X-Amz-Date carry the same time.
  in.amz_date = sigv4::amzDate(clock_());
  in.region = call.region;
  in.payload_hash = payload_hash;
  // Every header sent is signed, host included; the wire carries the very
  // same path and query text that was signed.
  in.headers = call.headers;
  in.headers.emplace_back("Host", settings_.endpoint);
  in.headers.emplace_back("X-Amz-Date", in.amz_date);
  in.headers.emplace_back("X-Amz-Content-Sha256", payload_hash);
  VESK_TRY_ASSIGN(sigv4::Signed sig, sigv4::sign(in, settings_.access_key, settings_.secret_key));

  http::Request req;
  req.method = call.method;
  req.url = "http://" + settings_.endpoint + in.canonical_uri;
  if (!in.canonical_query.empty()) req.url += "?" + in.canonical_query;
  req.headers = in.headers;
  // Added after signing, since it holds the signature itself.
  req.headers.emplace_back("Authorization", sig.authorization);
  req.body = call.body;
  return transport_->send(req);
}

}  // namespace vesk::minio
