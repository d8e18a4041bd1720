#include "minio/admin.h"

#include "minio/admin_crypto.h"
#include "minio/s3.h"
#include "support/json_out.h"

namespace vesk::minio {
namespace {

constexpr const char* kAdminPrefix = "/minio/admin/v3/";

bool ok(int status) { return status == 200 || status == 204; }

// For the calls whose success has an empty answer.
Status expectSuccess(Result<http::Response> resp) {
  if (!resp) return resp.error();
  if (ok(resp->status)) return Status::Ok();
  return adminError(*resp);
}

std::string errorCode(const http::Response& resp) {
  json::Value doc;
  std::string ignored;
  if (json::parse(resp.body, doc, ignored) && doc.is_object()) {
    auto it = doc.find("Code");
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

AttachOutcome classifyAttach(int status, const std::string& code) {
  if (status == 200 || status == 201 || status == 204) return AttachOutcome::Attached;
  if ((status == 400 && code == "XMinioAdminPolicyChangeAlreadyApplied") ||
      (status == 409 && code == "XMinioPolicyAlreadyAttached"))
    return AttachOutcome::AlreadyAttached;
  // Servers from before the call answer 426; a 404 without a MinIO code
  // comes from something in front of the server that does not know it.
  if (status == 426 || (status == 404 && code.empty())) return AttachOutcome::RouteUnknown;
  return AttachOutcome::Failed;
}

Status AdminClient::addUser(std::string_view access_key, std::string_view secret_key) {
  json::Value req = json::Value::object();
  req["secretKey"] = secret_key;
  req["status"] = "enabled";
  VESK_TRY_ASSIGN(std::string body,
                  encryptAdminData(conn_.settings().secret_key, json::encode(req, json::Layout::Compact)));
  Call call("PUT", std::string(kAdminPrefix) + "add-user");
  call.query = {{"accessKey", std::string(access_key)}};
  call.body = std::move(body);
  return expectSuccess(conn_.send(call));
}

Status AdminClient::removeUser(std::string_view access_key) {
  Call call("DELETE", std::string(kAdminPrefix) + "remove-user");
  call.query = {{"accessKey", std::string(access_key)}};
  return expectSuccess(conn_.send(call));
}

Status AdminClient::addCannedPolicy(std::string_view name, const std::string& document) {
  Call call("PUT", std::string(kAdminPrefix) + "add-canned-policy");
  call.query = {{"name", std::string(name)}};
  call.body = document;
  return expectSuccess(conn_.send(call));
}

Status AdminClient::removeCannedPolicy(std::string_view name) {
  Call call("DELETE", std::string(kAdminPrefix) + "remove-canned-policy");
  call.query = {{"name", std::string(name)}};
  return expectSuccess(conn_.send(call));
}

Status AdminClient::attachPolicy(std::string_view policy, std::string_view user) {
  json::Value req = json::Value::object();
  req["policies"] = json::Value::array({std::string(policy)});
  req["user"] = user;
  VESK_TRY_ASSIGN(std::string body,
                  encryptAdminData(conn_.settings().secret_key, json::encode(req, json::Layout::Compact)));
  Call call("POST", std::string(kAdminPrefix) + "idp/builtin/policy/attach");
  call.headers = {{"Content-Type", "application/octet-stream"}};
  call.body = std::move(body);
  VESK_TRY_ASSIGN(http::Response resp, conn_.send(call));
  switch (classifyAttach(resp.status, errorCode(resp))) {
    case AttachOutcome::Attached:
      // Current servers answer with the change, sealed. The status already
      // says the one policy asked for is attached, and the server opened our
      // sealed request with the same secret, so the answer is only checked
      // to be a sealed body (a page from something in front of the server
      // is not): opening it could cost a 64 MiB Argon2id derivation.
      if (resp.status == 200 && !resp.body.empty()) VESK_TRY_WRAP(checkSealedShape(resp.body), "reading attach answer");
      return Status::Ok();
    case AttachOutcome::AlreadyAttached:
      return Status::Ok();
    case AttachOutcome::RouteUnknown:
      return setPolicy(policy, user);
    case AttachOutcome::Failed:
      break;
  }
  return adminError(resp);
}

namespace {

// 200 is there; 404 with the given code is absent; anything else fails.
Result<bool> exists(Result<http::Response> resp, std::string_view missingCode) {
  if (!resp) return resp.error();
  if (ok(resp->status)) return true;
  if (resp->status == 404 && errorCode(*resp) == missingCode) return false;
  return adminError(*resp);
}

}  // namespace

Result<bool> AdminClient::userExists(std::string_view access_key) {
  Call call("GET", std::string(kAdminPrefix) + "user-info");
  call.query = {{"accessKey", std::string(access_key)}};
  return exists(conn_.send(call), "XMinioAdminNoSuchUser");
}

Result<bool> AdminClient::policyExists(std::string_view name) {
  Call call("GET", std::string(kAdminPrefix) + "info-canned-policy");
  call.query = {{"name", std::string(name)}};
  return exists(conn_.send(call), "XMinioAdminNoSuchPolicy");
}

Status AdminClient::setPolicy(std::string_view policy, std::string_view user) {
  Call call("PUT", std::string(kAdminPrefix) + "set-user-or-group-policy");
  call.query = {{"isGroup", "false"}, {"policyName", std::string(policy)}, {"userOrGroup", std::string(user)}};
  return expectSuccess(conn_.send(call));
}

}  // namespace vesk::minio
