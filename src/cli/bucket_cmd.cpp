// vesk bucket: buckets of the shared object store.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"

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

}  // namespace

Status runBucketCreate(const Args&) { return pending("vesk bucket create"); }
Status runBucketRm(const Args&) { return pending("vesk bucket rm"); }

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
