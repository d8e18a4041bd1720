// The object-store operations against the store endpoint, which judges
// every request with the store's own client libraries.
#include <gtest/gtest.h>

#include "harness/objectstore.h"
#include "minio/minio.h"

namespace vesk::minio {
namespace {

Settings settingsFor(const testing::ObjectStore& store) { return {store.endpoint, "vesk", "keltomar"}; }

TEST(ObjectStoreOps, BucketLifecycleWithPagedListingAndBulkDelete) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto client = NewS3Client(settingsFor(store));
  ASSERT_TRUE(client.ok());
  S3Client& s3 = **client;

  auto missing = BucketExists(s3, "it-bucket");
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(CreateBucket(s3, "it-bucket").ok());
  EXPECT_TRUE(*BucketExists(s3, "it-bucket"));
  EXPECT_EQ(*CountObjects(s3, "it-bucket"), 0);
  EXPECT_TRUE(DeleteAllObjects(s3, "it-bucket").ok());

  // Two listing pages and two delete batches, under nested prefixes.
  store.control("seed", "bucket=it-bucket&count=1200&prefix=a/b/");
  store.control("seed", "bucket=it-bucket&count=300&prefix=top-");
  auto count = CountObjects(s3, "it-bucket");
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1500);

  auto busy = RemoveBucket(s3, "it-bucket");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message().rfind("removing bucket it-bucket: ", 0), 0u) << busy.error().message();

  auto deleted = DeleteAllObjects(s3, "it-bucket");
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*CountObjects(s3, "it-bucket"), 0);
  ASSERT_TRUE(RemoveBucket(s3, "it-bucket").ok());
  EXPECT_FALSE(*BucketExists(s3, "it-bucket"));
}

TEST(ObjectStoreOps, ServerErrorsReachTheMessages) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Settings wrong = settingsFor(store);
  wrong.secret_key = "not-the-secret";
  auto s3 = NewS3Client(wrong);
  auto admin = NewAdminClient(wrong);
  ASSERT_TRUE(s3.ok() && admin.ok());
  auto r = BucketExists(**s3, "it-bucket");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "checking bucket existence: Access Denied.");
  EXPECT_EQ(RemovePolicy(**admin, "p1").error().message(), "removing policy p1: signature mismatch");

  auto good = NewAdminClient(settingsFor(store));
  EXPECT_EQ(RemoveUser(**good, "ghost").error().message(),
            "removing user ghost: The specified user does not exist. (Specified user does not exist)");
  EXPECT_EQ(BucketExists(**s3, "x?delete").error().message(),
            "checking bucket existence: invalid bucket name \"x?delete\": may contain only lower-case letters, "
            "digits, dots and hyphens");
}

TEST(ObjectStoreOps, UsersAndPoliciesAcrossServerGenerations) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto admin = NewAdminClient(settingsFor(store));
  ASSERT_TRUE(admin.ok());
  struct Case {
    const char* name;
    const char* flags;
  };
  // Current servers (reply sealed with ChaCha20-Poly1305 as on CPUs without
  // AES instructions), one where the mapping was already made (reply sealed
  // with the FIPS key), servers with the first attach call, and servers
  // without it.
  const Case cases[] = {
      {"current", R"({"attach":"current","replyCipher":1})"},
      {"applied", R"({"attach":"applied","replyCipher":2})"},
      {"created", R"({"attach":"created"})"},
      {"absent", R"({"attach":"absent"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store.control("reset");
    store.flags(c.flags);
    ASSERT_TRUE(CreateUser(**admin, "app-user", "s3cr3t-s3cr3t").ok());
    auto attached = CreateBucketPolicy(**admin, "app-bucket", "app-bucket", "app-user");
    ASSERT_TRUE(attached.ok()) << attached.error().message();
    // Attaching again is no change, and no failure.
    auto again = CreateBucketPolicy(**admin, "app-bucket", "app-bucket", "app-user");
    ASSERT_TRUE(again.ok()) << again.error().message();

    json::Value st = store.state();
    EXPECT_EQ(st["users"]["app-user"]["secretKey"], "s3cr3t-s3cr3t");
    EXPECT_EQ(st["users"]["app-user"]["status"], "enabled");
    EXPECT_EQ(st["policies"]["app-bucket"], PolicyDocument("app-bucket"));
    EXPECT_EQ(st["mappings"]["app-user"], json::Value::array({"app-bucket"}));

    EXPECT_TRUE(RemoveUser(**admin, "app-user").ok());
    EXPECT_TRUE(RemovePolicy(**admin, "app-bucket").ok());
    st = store.state();
    EXPECT_TRUE(st["users"].empty());
    EXPECT_TRUE(st["policies"].empty());
  }
  auto unknown = CreateBucketPolicy(**admin, "p2", "app-bucket", "nobody");
  EXPECT_EQ(unknown.error().message(), "attaching policy p2 to user nobody: The specified user does not exist.");
}

}  // namespace
}  // namespace vesk::minio
