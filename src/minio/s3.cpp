/*
 * Performs the S3 requests on buckets and objects and turns the XML answers into values or errors.
 * Each client method builds a Call, sends it through the Connection, and hands a failed status to
 * s3Error. Listing repeats listPage, feeding each page's token into the next request until a page
 * is not truncated. Deleting groups keys into XML batches, and sends keys that XML cannot hold as
 * single DELETE requests. The parsers work on plain strings and need no connection, and adminError
 * does for JSON answers what s3Error does for XML ones.
 */
#include "minio/s3.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "support/crypto.h"
#include "support/json_out.h"

namespace vesk::minio {
namespace {

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to unsigned char matter: a negative char would sign-extend and overwrite the bits
    // of its neighbours.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "M" becomes "TQ==" and "Ma" becomes "TWE=". A 16-byte MD5
  // digest leaves one byte, so it ends in "==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Other codes, redirects included, count as failures.
bool success(int status) { return status == 200 || status == 204 || status == 206; }

std::string bucketPath(std::string_view bucket) { return "/" + std::string(bucket) + "/"; }

// The status and its reason phrase: "404 Not Found".
std::string statusText(const http::Response& resp) {
  return resp.reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, resp.reason);
}

// Message, else code, of an <Error> document; empty when it is not one.
std::string xmlErrorText(const std::string& body) {
  pugi::xml_document doc;
  // Text that does not parse gives an empty result, not an error, so callers can go on to their
  // next source.
  if (!doc.load_buffer(body.data(), body.size())) return "";
  pugi::xml_node err = doc.child("Error");
  if (!err) return "";
  std::string message = err.child_value("Message");
  return message.empty() ? err.child_value("Code") : message;
}

// Keys that XML 1.0 can carry: valid UTF-8 without control characters
// other than tab, line feed and carriage return.
bool xmlSafe(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++i;
      continue;
    }
    // The lead byte's high bits give the sequence length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
    // 4. Zero marks a stray continuation byte or an invalid lead.
    size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The length test comes before the loop reads ahead, so a sequence cut off at the end of the
    // key is refused. 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 lie
    // beyond Unicode's range.
    if (len == 0 || i + len > key.size() || c == 0xC0 || c == 0xC1 || c > 0xF4) return false;
    for (size_t j = 1; j < len; ++j)
      if ((static_cast<unsigned char>(key[i + j]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Escaped so that the parser's line-end handling cannot change them.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which urlDecode uses as its validity test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A '%' without two hex digits after it is kept as it stands. "a%2Fb+c" gives "a/b c", while "50%"
// stays "50%".
std::string urlDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Tries the most specific text first and ends with the status line, so the error is not blank.
Error s3Error(const http::Response& resp) {
  if (std::string text = xmlErrorText(resp.body); !text.empty()) return Error(text);
  // HEAD answers carry no body; MinIO repeats the error in headers.
  if (auto it = resp.headers.find("x-minio-error-desc"); it != resp.headers.end() && !it->second.empty()) {
    std::string desc = it->second;
    // Strips one pair of surrounding quotes. The size test keeps a lone quote from being taken for
    // both ends.
    if (desc.size() >= 2 && desc.front() == '"' && desc.back() == '"') desc = desc.substr(1, desc.size() - 2);
    return Error(desc);
  }
  if (resp.status == 403) return Error("Access Denied.");
  return Error(statusText(resp));
}

Error adminError(const http::Response& resp) {
  json::Value doc;
  std::string ignored;
  // A body that is not a JSON object is no failure here: the parser's complaint is dropped and the
  // XML reading is tried next.
  if (json::parse(resp.body, doc, ignored) && doc.is_object()) {
    auto text = [&](const char* key) {
      // A missing or non-string field reads as empty, so the next source gets its turn.
      auto it = doc.find(key);
      return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (std::string message = text("Message"); !message.empty()) return Error(message);
    if (std::string code = text("Code"); !code.empty()) return Error(code);
  }
  if (std::string text = xmlErrorText(resp.body); !text.empty()) return Error(text);
  return Error(statusText(resp));
}

Result<bool> S3Client::bucketExists(std::string_view bucket) {
  VESK_TRY_ASSIGN(http::Response resp, conn_.send(Call("HEAD", bucketPath(bucket), kRegion)));
  if (success(resp.status)) return true;
  if (resp.status == 404) {
    // A 404 means "no such bucket" when the header says so or is absent. With another code in it,
    // the answer is an error, not false.
    auto it = resp.headers.find("x-minio-error-code");
    if (it == resp.headers.end() || it->second == "NoSuchBucket") return false;
  }
  return s3Error(resp);
}

Status S3Client::makeBucket(std::string_view bucket) {
  VESK_TRY_ASSIGN(http::Response resp, conn_.send(Call("PUT", bucketPath(bucket), kRegion)));
  if (success(resp.status)) return Status::Ok();
  return s3Error(resp);
}

Status S3Client::removeBucket(std::string_view bucket) {
  VESK_TRY_ASSIGN(http::Response resp, conn_.send(Call("DELETE", bucketPath(bucket), kRegion)));
  if (success(resp.status)) return Status::Ok();
  return s3Error(resp);
}

namespace {

// The document's root element of that name. A 200 answer can still be an
// error document, whose message is the error.
Result<pugi::xml_node> rootElement(pugi::xml_document& doc, const std::string& xml, const char* name,
                                   const char* what) {
  // The returned node is a handle into doc, so the caller owns doc and must keep it alive while
  // using the node.
  if (auto r = doc.load_buffer(xml.data(), xml.size()); !r)
    return Error(fmt::format("malformed {}: {} at offset {}", what, r.description(), r.offset));
  if (pugi::xml_node root = doc.child(name)) return root;
  if (std::string text = xmlErrorText(xml); !text.empty()) return Error(text);
  return Error(fmt::format("malformed {}: no {}", what, name));
}

}  // namespace

Result<ListPage> parseListPage(const std::string& xml) {
  pugi::xml_document doc;
  VESK_TRY_ASSIGN(pugi::xml_node root, rootElement(doc, xml, "ListBucketResult", "listing"));
  // Keys are decoded only if the answer itself says they are encoded. Decoding plain keys would
  // turn a literal '+' into a space.
  const bool url = std::string(root.child_value("EncodingType")) == "url";
  ListPage page;
  for (pugi::xml_node c : root.children("Contents")) {
    std::string key = c.child_value("Key");
    page.keys.push_back(url ? urlDecode(key) : key);
  }
  page.truncated = std::string(root.child_value("IsTruncated")) == "true";
  page.next_token = root.child_value("NextContinuationToken");
  // Without this check the empty token would make listPage ask for the first page again.
  if (page.truncated && page.next_token.empty()) return Error("truncated listing without a continuation token");
  return page;
}

Result<ListPage> S3Client::listPage(std::string_view bucket, const std::string& token) {
  Call call("GET", bucketPath(bucket), kRegion);
  // With an empty delimiter the server does not group keys by prefix, so nested keys are listed
  // too. URL encoding lets the XML answer carry keys with characters XML forbids.
  call.query = {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", ""},
                {"delimiter", ""},  {"fetch-owner", "true"}};
  if (!token.empty()) call.query.emplace_back("continuation-token", token);
  VESK_TRY_ASSIGN(http::Response resp, conn_.send(call));
  if (!success(resp.status)) return s3Error(resp);
  return parseListPage(resp.body);
}

Result<std::vector<std::string>> S3Client::listObjects(std::string_view bucket) {
  std::vector<std::string> keys;
  std::string token;
  for (;;) {
    VESK_TRY_ASSIGN(ListPage page, listPage(bucket, token));
    keys.insert(keys.end(), page.keys.begin(), page.keys.end());
    if (!page.truncated) return keys;
    // A repeated token would fetch the same page forever, so it ends the listing with an error.
    if (page.next_token == token) return Error("listing does not advance past its continuation token");
    token = page.next_token;
  }
}

std::string deleteRequestBody(const std::string* keys, size_t n) {
  std::string body = "<Delete><Quiet>false</Quiet>";
  for (size_t i = 0; i < n; ++i) body += "<Object><Key>" + xmlEscape(keys[i]) + "</Key></Object>";
  return body + "</Delete>";
}

// Returns the refused keys; an empty list means that nothing was refused. Successful deletions,
// which the answer may list as well, are not read.
Result<std::vector<KeyError>> parseDeleteResult(const std::string& xml) {
  pugi::xml_document doc;
  VESK_TRY_ASSIGN(pugi::xml_node root, rootElement(doc, xml, "DeleteResult", "delete result"));
  std::vector<KeyError> failed;
  for (pugi::xml_node e : root.children("Error")) {
    std::string code = e.child_value("Code");
    // A version that is no longer there is as good as deleted.
    if (code == "NoSuchVersion") continue;
    std::string message = e.child_value("Message");
    failed.push_back({e.child_value("Key"), Error(message.empty() ? code : message)});
  }
  return failed;
}

// Needs n of at least 1, because failures of the whole request are reported against *first.
Result<std::vector<KeyError>> S3Client::removeBatch(std::string_view bucket, const std::string* first, size_t n) {
  Call call("POST", bucketPath(bucket), kRegion);
  call.query = {{"delete", ""}};
  call.body = deleteRequestBody(first, n);
  VESK_TRY_ASSIGN(std::string digest, crypto::md5(call.body));
  // The header carries the base64 of the raw digest, not its hex form, and must be computed from
  // the final body.
  call.headers.emplace_back("Content-Md5", base64(digest));
  auto resp = conn_.send(call);
  if (!resp) return std::vector<KeyError>{{*first, resp.error()}};
  if (!success(resp->status)) return std::vector<KeyError>{{*first, s3Error(*resp)}};
  auto failed = parseDeleteResult(resp->body);
  if (!failed) return std::vector<KeyError>{{*first, failed.error()}};
  return failed;
}

// With 2500 keys that XML can carry, the loop sends two batches of 1000 and the last flush sends
// 500.
Result<std::vector<KeyError>> S3Client::removeObjects(std::string_view bucket, const std::vector<std::string>& keys) {
  std::vector<std::string> batch;
  auto flush = [&]() -> Result<std::vector<KeyError>> {
    // Happens when there were no keys, or when the last one filled a batch; removeBatch must not
    // be given an empty range.
    if (batch.empty()) return std::vector<KeyError>{};
    auto failed = removeBatch(bucket, batch.data(), batch.size());
    // Cleared only after the call, which reads the keys through a pointer into this vector.
    batch.clear();
    return failed;
  };
  for (const std::string& key : keys) {
    if (!xmlSafe(key)) {
      // Keys XML cannot carry go one by one.
      auto resp = conn_.send(Call("DELETE", bucketPath(bucket) + key, kRegion));
      if (!resp) return std::vector<KeyError>{{key, resp.error()}};
      if (!success(resp->status)) return std::vector<KeyError>{{key, s3Error(*resp)}};
      continue;
    }
    batch.push_back(key);
    if (batch.size() == kMaxDeleteBatch) {
      VESK_TRY_ASSIGN(auto failed, flush());
      if (!failed.empty()) return failed;
    }
  }
  return flush();
}

}  // namespace vesk::minio
