#pragma once
// AWS Signature Version 4 for header-signed requests, as the object store
// recomputes it: canonical request, string to sign, signing key, signature.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/timefmt.h"

namespace vesk::minio::sigv4 {

using Params = std::vector<std::pair<std::string, std::string>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (and '/' in paths).
std::string encodePath(std::string_view path);
std::string encodeQueryComponent(std::string_view s);
// Encoded "k=v" pairs sorted by key, then value, joined with '&'; a bare
// key is "k=". The same text goes on the wire, so the server's form
// decoding and re-encoding gives it back unchanged.
std::string canonicalQuery(Params params);

// X-Amz-Date text: 20260101T000000Z.
std::string amzDate(Time t);

struct Input {
  std::string method;
  std::string canonical_uri;    // already encoded
  std::string canonical_query;  // already canonical
  Headers headers;              // every signed header, with the value sent
  std::string payload_hash;     // hex SHA-256 of the body, or UNSIGNED-PAYLOAD
  std::string amz_date;
  std::string region;           // may be empty
  std::string service = "s3";
};

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string authorization;  // the Authorization header's value
};

Result<Signed> sign(const Input& in, std::string_view access_key, std::string_view secret_key);

}  // namespace vesk::minio::sigv4
