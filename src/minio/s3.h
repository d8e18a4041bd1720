#pragma once
// The S3 calls the bucket commands need, path-style, signed for us-east-1.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "minio/connection.h"
#include "support/error.h"

namespace vesk::minio {

inline constexpr const char* kRegion = "us-east-1";
inline constexpr size_t kMaxDeleteBatch = 1000;

// A key the server refused to delete, with its reason.
struct KeyError {
  std::string key;
  Error error;
};

// One page of a listing, as the server sent it.
struct ListPage {
  std::vector<std::string> keys;  // decoded
  bool truncated = false;
  std::string next_token;
};

class S3Client {
 public:
  explicit S3Client(Connection conn) : conn_(std::move(conn)) {}

  // HEAD; a missing bucket is false, not an error.
  Result<bool> bucketExists(std::string_view bucket);
  // PUT in us-east-1, without object locking.
  Status makeBucket(std::string_view bucket);
  // DELETE of an empty bucket.
  Status removeBucket(std::string_view bucket);
  // Every key, recursively, following continuation tokens.
  Result<std::vector<std::string>> listObjects(std::string_view bucket);
  // Multi-object delete in batches of at most 1000; stops after the first
  // batch with failures and returns them (empty when all went).
  Result<std::vector<KeyError>> removeObjects(std::string_view bucket, const std::vector<std::string>& keys);

 private:
  Result<ListPage> listPage(std::string_view bucket, const std::string& token);
  Result<std::vector<KeyError>> removeBatch(std::string_view bucket, const std::string* first, size_t n);
  Connection conn_;
};

// Parsers of the server's answers, exposed for tests.
Result<ListPage> parseListPage(const std::string& xml);
Result<std::vector<KeyError>> parseDeleteResult(const std::string& xml);
std::string deleteRequestBody(const std::string* keys, size_t n);
// With encoding-type=url: '+' is a space and %XX a byte.
std::string urlDecode(std::string_view s);
// The text of a failed S3 answer: the XML error's message, else MinIO's
// error headers, else the status.
Error s3Error(const http::Response& resp);
// The same for admin answers, which are JSON and fall back to XML.
Error adminError(const http::Response& resp);

}  // namespace vesk::minio
