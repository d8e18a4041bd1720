// vesk bucket create / rm through every state of a name, against the
// store endpoint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "harness/objectstore.h"
#include "harness/run_vesk.h"
#include "support/fs.h"

namespace vesk::testing {
namespace {

// Points the program at the endpoint through its test-only override.
void useStore(Sandbox& sb, const ObjectStore& store) {
  (void)fs::mkdir_all(sb.vesk_home(), 0755);
  sb.env["VESK_TEST_STORE_ENDPOINT"] = store.endpoint;
}

// The raw text of the state file, so tests can search it, alter it and write it back.
std::string stateOf(const Sandbox& sb) { return read_text(sb.vesk_home() + "/state.json"); }

// Compares the whole of standard error, so a prompt or an extra note before the message fails the
// check too.
void expectFailure(const RunResult& r, const std::string& message) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + message + "\n");
}

TEST(BucketCommands, CreateThenPrintTheRecordEvenWithTheServerDown) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Sandbox sb;
  useStore(sb, store);
  auto made = sb.run({"bucket", "create", "myapp", "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  json::Value doc;
  std::string err;
  ASSERT_TRUE(json::parse(made.out, doc, err)) << made.out;
  // Taken out of the document before it is erased below; the state file, the server and the second
  // run must all show this same value.
  const std::string secret = doc["secret_access_key"];
  EXPECT_TRUE(std::regex_match(secret, std::regex("[a-zA-Z0-9]{40}")));
  EXPECT_TRUE(std::regex_match(doc["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The secret and the time differ from run to run. They were checked by pattern above and are
  // removed so that the rest can be compared exactly.
  doc.erase("secret_access_key");
  doc.erase("created_at");
  EXPECT_EQ(json::encode(doc, json::Layout::Compact),
            R"({"name":"myapp","endpoint":"http://store:9000","region":"us-east-1","access_key_id":"myapp",)"
            R"("bucket":"myapp","public_url":"https://store.test/myapp"})");
  EXPECT_NE(stateOf(sb).find("\"secret_key\": \"" + secret + "\""), std::string::npos);
  // The server must know the user with the same secret and have the policy of that name mapped to
  // it.
  json::Value st = store.state();
  EXPECT_EQ(st["users"]["myapp"]["secretKey"], secret);
  EXPECT_EQ(st["mappings"]["myapp"], json::Value::array({"myapp"}));

  // Tracked: the record is printed and the server is not asked.
  Sandbox& down = sb;
  // Nothing is expected to answer at this address, so a request would show up as a connection
  // error. The sandbox is the same one, which keeps the state file.
  down.env["VESK_TEST_STORE_ENDPOINT"] = "127.0.0.1:1";
  // The lines carry the secret from the first run, so a bucket made anew with another secret would
  // not match.
  const std::string lines = "S3_ENDPOINT=http://store:9000\nS3_REGION=us-east-1\nS3_ACCESS_KEY_ID=myapp\n"
                            "S3_SECRET_ACCESS_KEY=" + secret + "\nS3_BUCKET=myapp\nS3_PUBLIC_URL=https://store.test/myapp\n";
  auto again = down.run({"bucket", "create", "myapp"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "Bucket \"myapp\" already exists (tracked by vesk).\n" + lines);
  auto json = down.run({"bucket", "create", "myapp", "--json"});
  // For a tracked bucket the JSON leaves out the creation time and says that the bucket exists.
  EXPECT_EQ(json.out.find("created_at"), std::string::npos);
  EXPECT_NE(json.out.find("\"exists\": true"), std::string::npos);
}

TEST(BucketCommands, NamesAreCheckedBeforeAnyRequest) {
  Sandbox sb;
  // No store is needed here. If a name were checked after connecting, the error would be the
  // connection failure tested at the end and not the one about the name.
  sb.env["VESK_TEST_STORE_ENDPOINT"] = "127.0.0.1:1";
  expectFailure(sb.run({"bucket", "create", ""}), "bucket name cannot be empty");
  expectFailure(sb.run({"bucket", "create", "a/b"}),
                "invalid bucket name \"a/b\": may contain only lower-case letters, digits, dots and hyphens");
  expectFailure(sb.run({"bucket", "rm", "x?delete", "--yes"}),
                "invalid bucket name \"x?delete\": may contain only lower-case letters, digits, dots and hyphens");
  // The store refuses its root user as a bucket's user, after the bucket exists.
  expectFailure(sb.run({"bucket", "create", "vesk"}),
                "bucket name \"vesk\" is the object store's root user; choose another name");
  // The refused name follows this variable: "vesk" was refused without it, "admin1" is refused
  // once it is set.
  sb.env["MINIO_ROOT_USER"] = "admin1";
  expectFailure(sb.run({"bucket", "create", "admin1"}),
                "bucket name \"admin1\" is the object store's root user; choose another name");

  // A store that does not answer ends with what to do about it.
  ASSERT_TRUE(fs::mkdir_all(sb.vesk_home(), 0755).ok());
  // Both commands have a valid name here, so they get past the name check and fail at the
  // connection.
  for (const auto& args : {std::vector<std::string>{"bucket", "create", "app"},
                           std::vector<std::string>{"bucket", "rm", "app", "--yes"}}) {
    auto down = sb.run(args);
    EXPECT_EQ(down.exit_code, 1);
    // Only the start is compared; the cause that follows the last colon is left open.
    EXPECT_TRUE(down.err.starts_with("Error: couldn't connect to the object store on 127.0.0.1:1 — is vesk running? "
                                     "Try 'vesk up': "))
        << down.err;
  }
}

// A state file this version cannot write back stops create and rm before
// they change the server, not at the state update afterwards.
TEST(BucketCommands, NewerStateIsRefusedBeforeTheServerChanges) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Sandbox sb;
  useStore(sb, store);
  ASSERT_EQ(sb.run({"bucket", "create", "kept"}).exit_code, 0);
  const std::string current = stateOf(sb);
  const size_t at = current.find("\"version\": ");
  ASSERT_NE(at, std::string::npos) << current;
  std::string newer = current;
  // Replaces the key and its value up to the next comma, so version 4 becomes 99 and the rest of
  // the file stays as it was.
  newer.replace(at, current.find(',', at) - at, "\"version\": 99");
  write_text(sb.vesk_home() + "/state.json", newer);
  // Taken after "kept" was made, so equality later means that neither refused command touched the
  // server.
  const json::Value before = store.state();

  const std::string refusal = "state file version 99 is newer than this vesk (4); upgrade vesk";
  expectFailure(sb.run({"bucket", "create", "fresh"}), refusal);
  // With --yes and --force there is no prompt and no refusal over contents, which leaves the
  // version to stop the removal.
  expectFailure(sb.run({"bucket", "rm", "kept", "--yes", "--force"}), refusal);
  EXPECT_EQ(store.state(), before);
  EXPECT_EQ(stateOf(sb), newer);

  // Both buckets as they were: "fresh" was never made, "kept" still there.
  write_text(sb.vesk_home() + "/state.json", current);
  // The plain "Removed" line shows that the bucket was still on the server and tracked once the
  // old state was back.
  auto rm = sb.run({"bucket", "rm", "kept", "--yes"});
  EXPECT_EQ(rm.out, "Removed bucket \"kept\".\n") << rm.err;
  auto fresh = sb.run({"bucket", "rm", "fresh", "--yes"});
  EXPECT_EQ(fresh.err, "bucket \"fresh\" does not exist — nothing to do\n");
}

// Takes one bucket through refusal, abort, end of input, confirmed removal and absence. The order
// matters: each step up to the confirmed one relies on the bucket having survived the steps before
// it.
TEST(BucketCommands, RemoveWalksEveryState) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Sandbox sb;
  useStore(sb, store);
  ASSERT_EQ(sb.run({"bucket", "create", "shop"}).exit_code, 0);
  store.control("seed", "bucket=shop&count=3&prefix=img/");

  // Objects without --force: refused before any prompt.
  auto full = sb.run({"bucket", "rm", "shop"}, "yes\n");
  // "yes" was waiting on standard input, yet the error stands alone on standard error, so the
  // question was not asked.
  expectFailure(full, "bucket \"shop\" contains 3 object(s); use --force to delete them");

  const std::string prompt3 =
      "This will permanently delete bucket 'shop' and all its objects (3 objects).\nType \"yes\" to continue: ";
  // The word has to be "yes" in lower case; a short or empty answer declines. Declining is no
  // failure: the exit status is 0 and standard output stays empty, even with --json.
  for (const char* answer : {"YES\n", "y\n", "\n", "no\n"}) {
    SCOPED_TRACE(answer);
    auto r = sb.run({"bucket", "rm", "shop", "--force", "--json"}, answer);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, prompt3 + "Aborted.\n");
  }
  // Input that ends without an answer is an error, unlike a declined prompt.
  auto eof = sb.run({"bucket", "rm", "shop", "--force"}, "");
  EXPECT_EQ(eof.exit_code, 1);
  // Checks the beginning only, as the reason after the colon is left open.
  EXPECT_EQ(eof.err.rfind(prompt3 + "Error: reading confirmation: ", 0), 0u) << eof.err;
  // After the refusal, four aborts and the end of input, the record must still be there.
  EXPECT_NE(stateOf(sb).find("\"shop\""), std::string::npos);

  // Blanks around the answer are ignored.
  auto gone = sb.run({"bucket", "rm", "shop", "--force"}, "  yes \n");
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Removed bucket \"shop\".\n");
  // Standard error holds the prompt and nothing else, so a removal that fully worked adds no
  // notes.
  EXPECT_EQ(gone.err, prompt3);
  EXPECT_EQ(stateOf(sb).find("\"shop\""), std::string::npos);
  EXPECT_TRUE(store.state()["users"].empty());

  // Neither on the server nor tracked.
  auto none = sb.run({"bucket", "rm", "shop", "--yes"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "bucket \"shop\" does not exist — nothing to do\n");
  // Without --yes and without input this still ends well, because a bucket that does not exist
  // needs no confirmation.
  auto noneJSON = sb.run({"bucket", "rm", "shop", "--json"});
  EXPECT_EQ(noneJSON.out,
            "{\n    \"name\": \"shop\",\n    \"removed\": false,\n    \"notice\": \"bucket \\\"shop\\\" does not exist — "
            "nothing to do\"\n}\n");
}

// The state file and the server disagree in both directions: first the bucket exists without a
// record, then the record without a bucket.
TEST(BucketCommands, UntrackedAndVanishedBuckets) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Sandbox sb;
  useStore(sb, store);
  ASSERT_EQ(sb.run({"bucket", "create", "logs"}).exit_code, 0);
  // Kept so the record can be put back after the bucket has been removed.
  const std::string tracked = stateOf(sb);
  // Forget the record: the bucket is on the server but untracked.
  write_text(sb.vesk_home() + "/state.json", "{}");
  expectFailure(sb.run({"bucket", "create", "logs"}),
                "bucket \"logs\" already exists in MinIO but is not tracked by vesk — refusing to clobber. If this "
                "bucket is safe to overwrite, remove it manually first");
  // create refuses an untracked bucket, but rm takes it once confirmed.
  auto rm = sb.run({"bucket", "rm", "logs"}, "yes\n");
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  // The bucket is empty, so the prompt gives no object count. The note follows the prompt on the
  // same line because the answer is piped in and not echoed.
  EXPECT_EQ(rm.err,
            "This will permanently delete bucket 'logs' and all its objects.\nType \"yes\" to continue: "
            "bucket \"logs\" was in MinIO but not tracked by vesk — removed from MinIO\n");
  EXPECT_EQ(rm.out, "Removed bucket \"logs\".\n");

  // The record survives but the bucket is gone.
  write_text(sb.vesk_home() + "/state.json", tracked);
  auto vanished = sb.run({"bucket", "rm", "logs", "--yes", "--json"});
  // Nothing was removed from the server, yet dropping the stale record counts as success.
  EXPECT_EQ(vanished.exit_code, 0);
  EXPECT_NE(vanished.out.find("\"removed\": false"), std::string::npos);
  EXPECT_NE(vanished.out.find("was in state but not found in MinIO — removed from state"), std::string::npos);
  EXPECT_EQ(stateOf(sb).find("\"logs\""), std::string::npos);
}

TEST(BucketCommands, UserAndPolicyFailuresAreNotesNotErrors) {
  VESK_REQUIRE_OBJECT_STORE(store);
  Sandbox sb;
  useStore(sb, store);
  ASSERT_EQ(sb.run({"bucket", "create", "media"}).exit_code, 0);
  // From here the server refuses to remove users and policies, while removing the bucket itself
  // still works.
  store.flags(R"({"failRemoveUser":true,"failRemovePolicy":true})");
  auto r = sb.run({"bucket", "rm", "media", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed bucket \"media\".\n");
  // Each failure gets its own note with the server's reason, then one line sums up what was left
  // behind.
  EXPECT_EQ(r.err,
            "Note: could not remove user \"media\": removing user media: Specified action is not allowed\n"
            "Note: could not remove policy \"media\": removing policy media: We encountered an internal error, "
            "please try again.\n"
            "user \"media\" not removed, policy \"media\" not removed\n");
  // The record goes even though the user and the policy remain on the server.
  EXPECT_EQ(stateOf(sb).find("\"media\""), std::string::npos);

  ASSERT_EQ(sb.run({"bucket", "create", "media2"}).exit_code, 0);
  // Switched off after media2 was made and before it is removed. The clean removal then shows that
  // the notes above came from the failures.
  store.flags(R"({"failRemoveUser":false,"failRemovePolicy":false})");
  auto quiet = sb.run({"bucket", "rm", "media2", "--yes", "--json"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "{\n    \"name\": \"media2\",\n    \"removed\": true\n}\n");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace vesk::testing
