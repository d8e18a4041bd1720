#pragma once
// Per-project buckets: a bucket, a user whose access key is the bucket's
// name and a policy confining that user to it, recorded with their
// credentials in the state file. The state lock is held across the work
// on the server so that two runs never provision the same name at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "minio/minio.h"
#include "state/state.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace vesk::buckets {

inline constexpr size_t kSecretKeyLength = 40;

// How the flows reach the object store; tests swap the transport.
struct Connector {
  std::function<Result<std::unique_ptr<minio::S3Client>>()> s3;
  std::function<Result<std::unique_ptr<minio::AdminClient>>()> admin;
  // The store's root access key: no bucket's user can take it. Empty: unknown.
  std::string root_user;
};
// The stack's object store with the environment's root credentials.
Connector StackConnector();

struct Created {
  std::string name;
  std::string access_key;
  std::string secret_key;
  Time created_at;      // zero when the record already existed
  bool exists = false;  // already tracked: nothing was created
};

// A tracked name gives its record without contacting the server; a bucket
// on the server without a record is refused.
Result<Created> Create(const std::string& name, const state::Manager& store, const Connector& connect);

enum class Force { No, Yes };    // delete the objects of a non-empty bucket
enum class Prompt { Ask, Skip };

struct RemoveHooks {
  // Asked, with the lock held, before anything is deleted; false aborts.
  std::function<Result<bool>(int64_t object_count)> confirm;
  // A step that failed without failing the removal: the bucket's "user" or
  // "policy" could not be removed, and why.
  std::function<void(const std::string& what, const Error& why)> note;
};

struct Removed {
  bool removed = false;  // the bucket was removed from the server
  bool aborted = false;  // the confirmation was declined; nothing changed
  std::string notice;
};

Result<Removed> Remove(const std::string& name, const state::Manager& store, const Connector& connect, Force force,
                       Prompt prompt, const RemoveHooks& hooks);

}  // namespace vesk::buckets
