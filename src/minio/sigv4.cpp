/*
 * Computes the Authorization value that signs a request with AWS Signature Version 4. Path and
 * query have to be encoded beforehand, with encodePath and canonicalQuery, and the time written by
 * amzDate. sign then builds the canonical request, puts its hash into the string to sign, and
 * signs that with a key derived from the secret. The request sent must agree with these inputs, or
 * the server arrives at another signature.
 */
#include "minio/sigv4.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "support/crypto.h"
#include "support/strings.h"

namespace vesk::minio::sigv4 {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trimmed, with every inner run of blanks made one space.
std::string trimAll(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A space is written only once a further character follows, which drops trailing blanks: " a
    // \t b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string encodePath(std::string_view path) { return strings::percent_encode(path, strings::Slash::Keep); }
std::string encodeQueryComponent(std::string_view s) { return strings::percent_encode(s); }

std::string canonicalQuery(Params params) {
  for (auto& [k, v] : params) {
    k = encodeQueryComponent(k);
    v = encodeQueryComponent(v);
  }
  // Sorting follows encoding because the order can differ: "a0" sorts before "a:", but "a%3A"
  // sorts before "a0".
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string amzDate(Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<Signed> sign(const Input& in, std::string_view access_key, std::string_view secret_key) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : in.headers) headers.emplace_back(lower(name), trimAll(value));
  // Names are lower-cased before sorting, and one loop builds both lists, so their order agrees.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  Signed out;
  // canonical_headers already ends in a newline; the one added here makes the blank line the
  // format requires.
  out.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + in.canonical_query + "\n" +
                          canonical_headers + "\n" + signed_headers + "\n" + in.payload_hash;
  // The scope's day must be that of amz_date: 20260101T000000Z gives 20260101.
  const std::string day = in.amz_date.substr(0, 8);
  const std::string scope = day + "/" + in.region + "/" + in.service + "/aws4_request";
  VESK_TRY_ASSIGN(std::string cr_hash, crypto::sha256(out.canonical_request));
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + crypto::hex(cr_hash);

  // Each raw HMAC result is the key for the next step, so the order of day, region, service and
  // terminator is fixed.
  VESK_TRY_ASSIGN(std::string key, crypto::hmac_sha256("AWS4" + std::string(secret_key), day));
  VESK_TRY_ASSIGN(key, crypto::hmac_sha256(key, in.region));
  VESK_TRY_ASSIGN(key, crypto::hmac_sha256(key, in.service));
  VESK_TRY_ASSIGN(key, crypto::hmac_sha256(key, "aws4_request"));
  VESK_TRY_ASSIGN(std::string sig, crypto::hmac_sha256(key, out.string_to_sign));
  out.signature = crypto::hex(sig);
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", access_key,
                                  scope, signed_headers, out.signature);
  return out;
}

}  // namespace vesk::minio::sigv4
