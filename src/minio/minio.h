#pragma once
// Administration of the stack's object store: buckets and their objects
// over S3, users and policies over the admin API. Each operation does one
// step and says which one failed.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "minio/admin.h"
#include "minio/connection.h"
#include "minio/s3.h"
#include "support/error.h"

namespace vesk::minio {

// S3's bucket naming rules, checked before any request:
// "invalid bucket name %q: <the broken rule>".
Status ValidateBucketName(std::string_view name);

// The policy that confines a user to one bucket, compact JSON with the
// keys Version, Statement, Effect, Action, Resource in that order.
std::string PolicyDocument(std::string_view bucket);

// Clients for the settings; no request is made. The transport defaults to
// libcurl.
Result<std::unique_ptr<S3Client>> NewS3Client(const Settings& settings,
                                              std::unique_ptr<http::Transport> transport = nullptr);
Result<std::unique_ptr<AdminClient>> NewAdminClient(const Settings& settings,
                                                    std::unique_ptr<http::Transport> transport = nullptr);

Result<bool> BucketExists(S3Client& client, std::string_view bucket);
Status CreateBucket(S3Client& client, std::string_view bucket);
Status RemoveBucket(S3Client& client, std::string_view bucket);
Result<int64_t> CountObjects(S3Client& client, std::string_view bucket);
Status DeleteAllObjects(S3Client& client, std::string_view bucket);

Status CreateUser(AdminClient& client, std::string_view access_key, std::string_view secret_key);
Status RemoveUser(AdminClient& client, std::string_view access_key);
Status CreateBucketPolicy(AdminClient& client, std::string_view policy, std::string_view bucket,
                          std::string_view user);
Status RemovePolicy(AdminClient& client, std::string_view policy);
// Refuses a user or policy of that name the server already has, so that
// adding one never replaces another's secret or rules.
Status CheckUserAndPolicyFree(AdminClient& client, std::string_view name);

}  // namespace vesk::minio
