// vesk bucket: buckets of the shared object store.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "buckets/buckets.h"
#include "cli/config_cmd.h"
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/state_files.h"
#include "minio/connection.h"
#include "support/quote.h"

namespace vesk::cli {
namespace {

constexpr const char* kBucketLong =
    R"(Create and remove buckets in the shared MinIO instance.

Each bucket gets its own access key and secret key, limited to that bucket.)";

constexpr const char* kBucketCreateLong =
    R"(Create an S3 bucket in the shared MinIO instance, with a dedicated user and
a policy that limits it to this bucket.

USAGE
  vesk bucket create <name>

EXAMPLES
  vesk bucket create myapp
  vesk bucket create myapp --json

NOTES
  Idempotent: when the bucket is already tracked, the recorded credentials
  are printed again. A bucket that exists in MinIO but is not tracked by
  vesk is refused rather than taken over.)";

constexpr const char* kBucketRmLong =
    R"(Remove an S3 bucket together with its user and policy.

USAGE
  vesk bucket rm <name> [--yes] [--force]

OPTIONS
  --yes     Skip the confirmation prompt.
  --force   Delete all objects in the bucket first, so that non-empty
            buckets can be removed.

EXAMPLES
  vesk bucket rm myapp
  vesk bucket rm myapp --force --yes

NOTES
  Idempotent: removing a bucket that is not tracked succeeds with a notice.)";

// Where containers on the shared network reach the store, and its region.
constexpr const char* kContainerEndpoint = "http://store:9000";
constexpr const char* kRegion = "us-east-1";

// Filled by position in runBucketCreate, and all but one member are strings, so swapping two of
// them here would still compile and print values under the wrong names.
struct bucketCreateOutput {
  std::string name, endpoint, region, access_key_id, secret_access_key, bucket, public_url, created_at;
  bool exists = false;
};

// Prints either one JSON document or a sentence followed by KEY=value lines. The credentials are
// printed for a bucket that was already tracked too, which is what makes a repeated create useful.
Status printBucketCreate(const bucketCreateOutput& o) {
  if (opts().json) {
    json::Value doc = json::Value::object();
    doc["name"] = o.name;
    doc["endpoint"] = o.endpoint;
    doc["region"] = o.region;
    doc["access_key_id"] = o.access_key_id;
    doc["secret_access_key"] = o.secret_access_key;
    doc["bucket"] = o.bucket;
    doc["public_url"] = o.public_url;
    // created_at and exists are left out rather than written as empty or false. As runBucketCreate
    // fills them, a document holds one or the other: a new bucket has created_at, a tracked one
    // has exists.
    if (!o.created_at.empty()) doc["created_at"] = o.created_at;
    if (o.exists) doc["exists"] = true;
    printJSON(doc);
    return {};
  }
  if (o.exists) {
    fmt::print("Bucket {} already exists (tracked by vesk).\n", quote(o.name));
  } else {
    fmt::print("Created bucket {} and user {}.\n", quote(o.name), quote(o.name));
  }
  fmt::print("S3_ENDPOINT={}\nS3_REGION={}\nS3_ACCESS_KEY_ID={}\nS3_SECRET_ACCESS_KEY={}\nS3_BUCKET={}\nS3_PUBLIC_URL={}\n",
             o.endpoint, o.region, o.access_key_id, o.secret_access_key, o.bucket, o.public_url);
  return {};
}

// In text mode the notice goes to stderr and only the confirmation to stdout; in JSON mode both
// are fields of the one document. removed can be false on success, for example when the bucket did
// not exist, and then the notice alone says what happened.
Status printBucketRm(const std::string& name, bool removed, const std::string& notice) {
  if (opts().json) {
    json::Value doc = json::Value::object();
    doc["name"] = name;
    doc["removed"] = removed;
    if (!notice.empty()) doc["notice"] = notice;
    printJSON(doc);
    return {};
  }
  if (!notice.empty()) fmt::print(stderr, "{}\n", notice);
  if (removed) fmt::print("Removed bucket {}.\n", quote(name));
  return {};
}

// The store not answering most often means the stack is down: say so, as
// the database commands do.
template <typename T>
Result<T> hintWhenUnreachable(Result<T> r) {
  // Only a refused, reset or timed-out connection gets the hint. Other errors, such as a bucket
  // name that fails validation, pass through unchanged, since starting the stack would not cure
  // them.
  if (r.ok()) return r;
  const int err = r.error().sys_errno();
  if (err != ECONNREFUSED && err != ECONNRESET && err != ETIMEDOUT) return r;
  return r.error().wrap(fmt::format("couldn't connect to the object store on {} — is vesk running? Try 'vesk up'",
                                    minio::settingsFromEnvironment().endpoint));
}

}  // namespace

Status runBucketCreate(const Args& args) {
  const std::string& name = args.at(0);
  // The argument rule guarantees one argument, but an empty string still counts as one.
  if (name.empty()) return Error("bucket name cannot be empty");
  // Loaded before the bucket is made, although only the public URL needs it: a config that fails
  // to load then stops the command before the server is touched.
  VESK_TRY_ASSIGN(config::Config cfg, loadVeskConfig());
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  VESK_TRY_ASSIGN(buckets::Created c,
                  hintWhenUnreachable(buckets::Create(name, store, buckets::StackConnector())));
  // For a tracked bucket created_at is a zero Time, so an empty string is passed instead of
  // formatting it, and the JSON output drops the field.
  return printBucketCreate({c.name, kContainerEndpoint, kRegion, c.access_key, c.secret_key, c.name,
                            cfg.StorePublicURL(c.name), c.exists ? "" : format_rfc3339(c.created_at), c.exists});
}

Status runBucketRm(const Args& args) {
  const std::string& name = args.at(0);
  if (name.empty()) return Error("bucket name cannot be empty");
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  buckets::RemoveHooks hooks;
  // Runs inside buckets::Remove, after the objects were counted and before anything is deleted. An
  // error from the prompt itself is passed on and fails the command, while an answer other than
  // Yes returns false and aborts quietly.
  hooks.confirm = [&](int64_t count) -> Result<bool> {
    std::string warning =
        count == 0 ? fmt::format("This will permanently delete bucket '{}' and all its objects.\n", name)
                   : fmt::format("This will permanently delete bucket '{}' and all its objects ({} objects).\n",
                                 name, count);
    VESK_TRY_ASSIGN(Confirmed answer, confirm(warning + "Type \"yes\" to continue: "));
    return answer == Confirmed::Yes;
  };
  hooks.note = [&](const std::string& what, const Error& why) {
    fmt::print(stderr, "Note: could not remove {} {}: {}\n", what, quote(name), why.message());
    std::fflush(stderr);
  };
  // The two flags are independent. For a bucket with 12 objects, --yes alone is refused because of
  // the objects, --force alone still asks and names the 12, and both together delete without
  // asking.
  const Options& o = opts();
  VESK_TRY_ASSIGN(buckets::Removed r,
                  hintWhenUnreachable(buckets::Remove(name, store, buckets::StackConnector(),
                                                      o.bucketRmForce ? buckets::Force::Yes : buckets::Force::No,
                                                      o.bucketRmYes ? buckets::Prompt::Skip : buckets::Prompt::Ask,
                                                      hooks)));
  // A declined prompt counts as success and prints no result, in JSON mode as well.
  if (r.aborted) return {};
  return printBucketRm(name, r.removed, r.notice);
}

// The flags are bound to the addresses of fields in opts(), the same fields runBucketRm reads.
// That works because opts() is one static object: Execute resets it by assigning in place, before
// the tree is built, so the addresses stay valid and parsed values are not wiped.
void addBucketCommands(Command& root) {
  Options& o = opts();
  Command& bucket = root.add({.use = "bucket", .summary = "Manage vesk S3 buckets", .long_help = kBucketLong});
  bucket.add({
      .use = "create <name>",
      .summary = "Create an S3 bucket with isolated credentials",
      .long_help = kBucketCreateLong,
      .rule = ArgRule::exactly(1),
      .handler = runBucketCreate,
  });
  bucket
      .add({
          .use = "rm <name>",
          .summary = "Remove an S3 bucket and its credentials",
          .long_help = kBucketRmLong,
          .rule = ArgRule::exactly(1),
          .handler = runBucketRm,
      })
      .flag("yes", 0, &o.bucketRmYes, "Skip confirmation prompt")
      .flag("force", 0, &o.bucketRmForce, "Force deletion of non-empty buckets");
}

}  // namespace vesk::cli
