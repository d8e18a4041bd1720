/*
 * Runs bucket, user and policy operations as short steps over an S3Client or an AdminClient, and
 * names the failed step in the error. Operations that take a bucket check its name first, since it
 * becomes part of a request path or a resource name. Both factories check the settings, take or
 * make a transport, and move it into the Connection their client owns. Nothing here is remembered
 * between calls, so order is up to the caller: empty a bucket before removing it, and check that a
 * name is free before creating a user or policy under it.
 */
#include "minio/minio.h"

#include <fmt/format.h>

#include "support/json_out.h"
#include "support/quote.h"

namespace vesk::minio {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }

// Four dot-separated decimal numbers, as an address would be written.
bool looksLikeIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    if (j == i || j - i > 3) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// A null transport, the factories' default, is replaced by a new one. Making it can fail, hence
// the Result.
Result<std::unique_ptr<http::Transport>> transportOr(std::unique_ptr<http::Transport> transport) {
  if (transport) return transport;
  return http::NewTransport();
}

}  // namespace

// The first broken rule is the one reported. Length is tested first, so that front() and back()
// have a character to read.
Status ValidateBucketName(std::string_view name) {
  auto broken = [&](std::string_view rule) { return Error(fmt::format("invalid bucket name {}: {}", quote(name), rule)); };
  if (name.size() < 3 || name.size() > 63) return broken("must be 3 to 63 characters long");
  for (char c : name)
    if (!isLowerOrDigit(c) && c != '.' && c != '-')
      return broken("may contain only lower-case letters, digits, dots and hyphens");
  if (!isLowerOrDigit(name.front()) || !isLowerOrDigit(name.back()))
    return broken("must start and end with a letter or digit");
  if (name.find("..") != std::string_view::npos) return broken("must not contain two dots in a row");
  if (looksLikeIPv4(name)) return broken("must not be formatted as an IP address");
  return Status::Ok();
}

std::string PolicyDocument(std::string_view bucket) {
  auto statement = [](json::Value actions, std::string resource) {
    json::Value s = json::Value::object();
    s["Effect"] = "Allow";
    s["Action"] = std::move(actions);
    s["Resource"] = json::Value::array({std::move(resource)});
    return s;
  };
  json::Value doc = json::Value::object();
  // Identifies the policy language, so it must stay as it is when the rules below change.
  doc["Version"] = "2012-10-17";
  doc["Statement"] = json::Value::array(
      {statement(json::Value::array({"s3:ListBucket"}), fmt::format("arn:aws:s3:::{}", bucket)),
       statement(json::Value::array({"s3:GetObject", "s3:PutObject", "s3:DeleteObject"}),
                 fmt::format("arn:aws:s3:::{}/*", bucket))});
  return json::encode(doc, json::Layout::Compact);
}

Result<std::unique_ptr<S3Client>> NewS3Client(const Settings& settings, std::unique_ptr<http::Transport> transport) {
  VESK_TRY_WRAP(checkSettings(settings), "creating MinIO client");
  auto t = transportOr(std::move(transport));
  if (!t) return t.error().wrap("creating MinIO client");
  return std::make_unique<S3Client>(Connection(settings, std::move(*t)));
}

Result<std::unique_ptr<AdminClient>> NewAdminClient(const Settings& settings,
                                                    std::unique_ptr<http::Transport> transport) {
  VESK_TRY_WRAP(checkSettings(settings), "creating MinIO admin client");
  auto t = transportOr(std::move(transport));
  if (!t) return t.error().wrap("creating MinIO admin client");
  return std::make_unique<AdminClient>(Connection(settings, std::move(*t)));
}

// A malformed name is an error here, not false, and costs no request.
Result<bool> BucketExists(S3Client& client, std::string_view bucket) {
  VESK_TRY_WRAP(ValidateBucketName(bucket), "checking bucket existence");
  return client.bucketExists(bucket).wrap_error("checking bucket existence");
}

Status CreateBucket(S3Client& client, std::string_view bucket) {
  const std::string context = fmt::format("creating bucket {}", bucket);
  VESK_TRY_WRAP(ValidateBucketName(bucket), context);
  VESK_TRY_WRAP(client.makeBucket(bucket), context);
  return Status::Ok();
}

// S3 refuses to delete a bucket that still holds objects, so DeleteAllObjects has to come first.
Status RemoveBucket(S3Client& client, std::string_view bucket) {
  const std::string context = fmt::format("removing bucket {}", bucket);
  VESK_TRY_WRAP(ValidateBucketName(bucket), context);
  VESK_TRY_WRAP(client.removeBucket(bucket), context);
  return Status::Ok();
}

// Counts by fetching the whole listing, so time and memory grow with the number of objects.
Result<int64_t> CountObjects(S3Client& client, std::string_view bucket) {
  VESK_TRY_WRAP(ValidateBucketName(bucket), "listing objects");
  auto keys = client.listObjects(bucket);
  if (!keys) return keys.error().wrap("listing objects");
  return static_cast<int64_t>(keys->size());
}

// Works from one listing taken at the start; an object written after that is not deleted.
Status DeleteAllObjects(S3Client& client, std::string_view bucket) {
  VESK_TRY_WRAP(ValidateBucketName(bucket), "listing objects");
  auto keys = client.listObjects(bucket);
  if (!keys) return keys.error().wrap("listing objects");
  if (keys->empty()) return Status::Ok();
  // An error in the Result itself goes up without a key. Refusals arrive as a list, of which the
  // first is reported with its key.
  VESK_TRY_ASSIGN(auto failed, client.removeObjects(bucket, *keys));
  if (!failed.empty()) return failed.front().error.wrap(fmt::format("removing object {}", failed.front().key));
  return Status::Ok();
}

// The added context names the access key and leaves the secret out.
Status CreateUser(AdminClient& client, std::string_view access_key, std::string_view secret_key) {
  VESK_TRY_WRAP(client.addUser(access_key, secret_key), fmt::format("creating user {}", access_key));
  return Status::Ok();
}

Status RemoveUser(AdminClient& client, std::string_view access_key) {
  VESK_TRY_WRAP(client.removeUser(access_key), fmt::format("removing user {}", access_key));
  return Status::Ok();
}

Status CreateBucketPolicy(AdminClient& client, std::string_view policy, std::string_view bucket,
                          std::string_view user) {
  // The name is spliced into the policy's resources, where a '*' would widen access to other
  // buckets; the name rules refuse that character.
  VESK_TRY_WRAP(ValidateBucketName(bucket), "marshalling policy");
  const std::string document = PolicyDocument(bucket);
  VESK_TRY_WRAP(client.addCannedPolicy(policy, document), fmt::format("creating policy {}", policy));
  // Attaching refers to the policy by name, so it has to be stored first.
  VESK_TRY_WRAP(client.attachPolicy(policy, user), fmt::format("attaching policy {} to user {}", policy, user));
  return Status::Ok();
}

// User and policy share one name, and both must be unused. A failed lookup is returned as an error
// and not taken to mean that the name is free.
Status CheckUserAndPolicyFree(AdminClient& client, std::string_view name) {
  VESK_TRY_ASSIGN(bool user, client.userExists(name).wrap_error(fmt::format("looking up user {}", name)));
  if (user)
    return Error(fmt::format("user {} already exists in MinIO but is not tracked by vesk — refusing to replace it",
                             quote(name)));
  VESK_TRY_ASSIGN(bool policy, client.policyExists(name).wrap_error(fmt::format("looking up policy {}", name)));
  if (policy)
    return Error(fmt::format("policy {} already exists in MinIO but is not tracked by vesk — refusing to replace it",
                             quote(name)));
  return Status::Ok();
}

Status RemovePolicy(AdminClient& client, std::string_view policy) {
  VESK_TRY_WRAP(client.removeCannedPolicy(policy), fmt::format("removing policy {}", policy));
  return Status::Ok();
}

}  // namespace vesk::minio
