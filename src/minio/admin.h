#pragma once
// The MinIO admin API calls for users and policies. Bodies that the server
// expects encrypted are sealed with the signing secret.
#include <string>
#include <string_view>
#include <vector>

#include "minio/connection.h"
#include "support/error.h"

namespace vesk::minio {

class AdminClient {
 public:
  explicit AdminClient(Connection conn) : conn_(std::move(conn)) {}

  // An enabled user with no policy.
  Status addUser(std::string_view access_key, std::string_view secret_key);
  Status removeUser(std::string_view access_key);
  Status addCannedPolicy(std::string_view name, const std::string& document);
  // Through the built-in identity provider's attach call; a policy already
  // attached counts as attached, and servers without that call get the
  // older set-policy call.
  Status attachPolicy(std::string_view policy, std::string_view user);
  Status removeCannedPolicy(std::string_view name);
  // Whether the server knows a user or a canned policy of that name.
  Result<bool> userExists(std::string_view access_key);
  Result<bool> policyExists(std::string_view name);

 private:
  Status setPolicy(std::string_view policy, std::string_view user);
  Connection conn_;
};

// What to make of the attach call's answer.
enum class AttachOutcome { Attached, AlreadyAttached, RouteUnknown, Failed };
AttachOutcome classifyAttach(int status, const std::string& code);

}  // namespace vesk::minio
