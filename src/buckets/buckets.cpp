/*
 * Creates and removes a bucket along with a user and policy that share its name, and keeps the
 * state file in step. Both flows change the state through a reference into the result of
 * store.Read(), so that result has to live until the final store.Write(). The server is changed
 * before the record: Create adds one once bucket, user and policy exist, and Remove erases one
 * once the bucket is gone.
 */
#include "buckets/buckets.h"

#include <fmt/format.h>

#include <vector>

#include "support/random.h"
#include "support/quote.h"

namespace vesk::buckets {
namespace {

// An empty list gives an empty string, so Remove leaves the notice of a tracked bucket empty when
// nothing went wrong.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// The two lambdas read the environment again at each call, while root_user is read once, here.
Connector StackConnector() {
  return {
      [] { return minio::NewS3Client(minio::settingsFromEnvironment()); },
      [] { return minio::NewAdminClient(minio::settingsFromEnvironment()); },
      minio::settingsFromEnvironment().access_key,
  };
}

Result<Created> Create(const std::string& name, const state::Manager& store, const Connector& connect) {
  VESK_TRY(minio::ValidateBucketName(name));
  // The bucket's user takes the bucket's name, which the server refuses
  // for its root user, and only after the bucket exists.
  if (!connect.root_user.empty() && name == connect.root_user)
    return Error(fmt::format("bucket name {} is the object store's root user; choose another name", quote(name)));
  auto locked = store.Read();
  if (!locked) return locked.error().wrap("reading state");
  state::State& st = locked->state;

  // A tracked name returns before connect.s3 or connect.admin is called, so the recorded
  // credentials come back even when the store is down.
  if (auto it = st.Buckets.find(name); it != st.Buckets.end()) {
    return Created{it->second.Name, it->second.AccessKey, it->second.SecretKey, Time{}, true};
  }
  // Refused before the bucket, user and policy exist, not at the update.
  VESK_TRY(state::checkWritable(st));
  VESK_TRY_ASSIGN(auto s3, connect.s3());
  VESK_TRY_ASSIGN(bool exists, minio::BucketExists(*s3, name));
  if (exists) {
    return Error(fmt::format("bucket {} already exists in MinIO but is not tracked by vesk — refusing to clobber. "
                             "If this bucket is safe to overwrite, remove it manually first",
                             quote(name)));
  }
  VESK_TRY_ASSIGN(auto admin, connect.admin());
  VESK_TRY(minio::CheckUserAndPolicyFree(*admin, name));
  // Generated before the first change on the server, so a failure here leaves nothing behind.
  auto secret = generatePassword(kSecretKeyLength);
  if (!secret) return secret.error().wrap("generating secret key");

  VESK_TRY(minio::CreateBucket(*s3, name));
  VESK_TRY(minio::CreateUser(*admin, name, *secret));
  VESK_TRY(minio::CreateBucketPolicy(*admin, name, name, name));

  Created out{name, name, *secret, now_utc(), false};
  st.Buckets[name] = state::Bucket{name, name, *secret, out.created_at};
  VESK_TRY_WRAP(store.Write(st), "updating state");
  return out;
}

Result<Removed> Remove(const std::string& name, const state::Manager& store, const Connector& connect, Force force,
                       Prompt prompt, const RemoveHooks& hooks) {
  VESK_TRY(minio::ValidateBucketName(name));
  VESK_TRY_ASSIGN(auto s3, connect.s3());
  VESK_TRY_ASSIGN(bool in_store, minio::BucketExists(*s3, name));

  auto locked = store.Read();
  if (!locked) return locked.error().wrap("reading state");
  state::State& st = locked->state;
  VESK_TRY(state::checkWritable(st));
  // in_store and tracked vary independently, which gives four cases: neither, record only, bucket
  // only, both. The first two return early below; the other two share the deletion and part ways
  // at the notice and the record.
  const bool tracked = st.Buckets.count(name) > 0;

  Removed out;
  if (!in_store && !tracked) {
    out.notice = fmt::format("bucket {} does not exist — nothing to do", quote(name));
    return out;
  }
  if (!in_store) {
    st.Buckets.erase(name);
    VESK_TRY_WRAP(store.Write(st), "updating state");
    out.notice = fmt::format("bucket {} was in state but not found in MinIO — removed from state", quote(name));
    return out;
  }

  VESK_TRY_ASSIGN(int64_t count, minio::CountObjects(*s3, name));
  if (count > 0 && force == Force::No)
    return Error(fmt::format("bucket {} contains {} object(s); use --force to delete them", quote(name), count));
  if (prompt == Prompt::Ask) {
    VESK_TRY_ASSIGN(bool go_on, hooks.confirm(count));
    if (!go_on) {
      out.aborted = true;
      return out;
    }
  }
  // S3 refuses to delete a bucket that still holds objects, so they go first. A count above zero
  // gets this far only with Force::Yes.
  if (count > 0) VESK_TRY(minio::DeleteAllObjects(*s3, name));
  VESK_TRY(minio::RemoveBucket(*s3, name));

  VESK_TRY_ASSIGN(auto admin, connect.admin());
  // With the bucket gone, a user or policy that can't be removed is noted rather than returned as
  // an error, so the flow still reaches the erasing of the record.
  std::vector<std::string> notes;
  if (auto st_user = minio::RemoveUser(*admin, name); !st_user) {
    hooks.note("user", st_user.error());
    notes.push_back(fmt::format("user {} not removed", quote(name)));
  }
  if (auto st_policy = minio::RemovePolicy(*admin, name); !st_policy) {
    hooks.note("policy", st_policy.error());
    notes.push_back(fmt::format("policy {} not removed", quote(name)));
  }
  if (tracked) {
    st.Buckets.erase(name);
    VESK_TRY_WRAP(store.Write(st), "updating state");
    out.notice = join(notes, ", ");
  } else {
    out.notice = fmt::format("bucket {} was in MinIO but not tracked by vesk — removed from MinIO", quote(name));
    if (!notes.empty()) out.notice += "; " + join(notes, ", ");
  }
  out.removed = true;
  return out;
}

}  // namespace vesk::buckets
