// The object-store client against the store endpoint, which judges each
// request with the store's own client libraries (signatures, sealed admin
// bodies, strict request types) and records what it received.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "harness/objectstore.h"
#include "minio/admin_crypto.h"
#include "minio/minio.h"

namespace vesk::minio {
namespace {

using testing::ObjectStore;

// Runs the S3 and admin clients against a live endpoint and compares three views of each exchange:
// what the client returns, what the endpoint's log says it received, and what state the endpoint
// holds afterwards. Tests set the endpoint up through its control, flags and seed calls, run
// client operations, then read log, state or objects. The log grows with each client request, so
// checks by index depend on the order of calls and on when the log was last reset. The sealing
// tests instead pass bodies both ways between this code and the endpoint's library.
Settings settingsFor(const ObjectStore& store) {
  return {store.endpoint, ObjectStore::kRootUser, ObjectStore::kRootPassword};
}

// Every byte value, in an order that differs from fragment to fragment.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // i * 7 alone repeats every 256 bytes, and 16384 is a multiple of 256, so all fragments would be
  // equal and a swap would go unnoticed. The i / 251 term shifts them: at i = 16384 it adds 65.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// Escapes every byte, even letters, so 'k' becomes %6B. Characters such as '+', '&' and '='
// therefore can't be taken for query syntax.
std::string hexQuery(std::string_view password) {
  std::string out;
  // The unsigned type matters: a negative char would be widened to int and print as FFFFFF..,
  // overflowing the two digits. Four bytes hold '%', two digits and the terminator.
  for (unsigned char c : password) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

TEST(StoreInterop, SealedBodiesOpenOnBothSides) {
  VESK_REQUIRE_OBJECT_STORE(store);
  const std::string password = "keltomar+/=&";
  const std::string q = "password=" + hexQuery(password);
  // Sizes on both sides of the 16384-byte fragment limit, plus the empty body and an exact two
  // fragments.
  for (size_t size : {0, 1, 16383, 16384, 16385, 32768}) {
    for (int id : {0, 1, 2}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", cipher " + std::to_string(id));
      const std::string plain = pattern(size);
      // Ours, opened by the library's DecryptData.
      SealParams params{static_cast<AdminCipher>(id), pattern(40).substr(3 + id, 32), pattern(9).substr(1)};
      // The salt and nonce above are slices of the pattern, 32 and 8 bytes long. The salt's start
      // moves with the cipher id, so each cipher gets a different one.
      auto ours = encryptAdminData(password, plain, params);
      ASSERT_TRUE(ours.ok()) << ours.error().message();
      auto opened = store.call("decrypt", q, *ours);
      EXPECT_EQ(opened.status, 200) << opened.body;
      // Compares inside EXPECT_TRUE so that a failure doesn't print up to 32 KiB of binary.
      EXPECT_TRUE(opened.body == plain);
      // The library's, opened by ours.
      auto theirs = store.call("encrypt", q + "&cipher=" + std::to_string(id), plain);
      ASSERT_EQ(theirs.status, 200) << theirs.body;
      // 41 header bytes, the plaintext, and a 16-byte tag per fragment, rounding the fragment
      // count up. For 16385 that is (16385 + 16383) / 16384 = 2 tags, 16458 in total. For 0 the
      // division gives 0, and max keeps the one tag an empty body has. The assertion also guards
      // the index on the next line.
      ASSERT_EQ(theirs.body.size(), 41 + size + 16 * std::max<size_t>(1, (size + 16383) / 16384));
      EXPECT_EQ(theirs.body[32], static_cast<char>(id));
      auto back = decryptAdminData(password, theirs.body);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(*back == plain);
    }
  }
}

TEST(StoreInterop, DamagedBodiesAreRefusedOnBothSides) {
  VESK_REQUIRE_OBJECT_STORE(store);
  const std::string password = "keltomar";
  const std::string plain = pattern(16385);  // two fragments
  struct Damage {
    const char* name;
    // Takes the body by value, so each damage works on its own copy. The lambdas below capture
    // nothing, which lets them convert to this plain pointer.
    std::string (*apply)(std::string);
    // The password used for opening. Sealing always uses the right one, so the last row can pass
    // its body through unchanged.
    const char* password;
  };
  // The offsets follow the layout: salt 0 to 31, cipher id 32, nonce 33 to 40, fragments from 41.
  // Cutting at 41 + 16400 leaves a first fragment whose own tag is intact, so the loss of the
  // final one has to be noticed. A bare 41-byte header is refused too, since even an empty
  // plaintext carries a tag.
  const Damage damages[] = {
      {"flipped salt byte", [](std::string s) { s[5] ^= 1; return s; }, "keltomar"},
      {"unknown cipher id", [](std::string s) { s[32] = 3; return s; }, "keltomar"},
      {"flipped nonce byte", [](std::string s) { s[36] ^= 0x80; return s; }, "keltomar"},
      {"flipped first fragment", [](std::string s) { s[100] ^= 1; return s; }, "keltomar"},
      {"flipped final tag", [](std::string s) { s.back() ^= 1; return s; }, "keltomar"},
      {"final fragment dropped", [](std::string s) { return s.substr(0, 41 + 16400); }, "keltomar"},
      {"last byte dropped", [](std::string s) { s.pop_back(); return s; }, "keltomar"},
      {"byte appended", [](std::string s) { return s + "x"; }, "keltomar"},
      {"header only", [](std::string s) { return s.substr(0, 41); }, "keltomar"},
      {"short header", [](std::string s) { return s.substr(0, 40); }, "keltomar"},
      {"wrong password", [](std::string s) { return s; }, "keltomaR"},
  };
  // One Argon2id and one PBKDF2 variant, both with AES-GCM.
  for (int id : {0, 2}) {
    SealParams params{static_cast<AdminCipher>(id), std::string(32, 's'), std::string(8, 'n')};
    auto ours = encryptAdminData(password, plain, params);
    ASSERT_TRUE(ours.ok());
    // This password is all letters, so it can go into the query without hexQuery.
    auto theirs = store.call("encrypt", "password=keltomar&cipher=" + std::to_string(id), plain);
    ASSERT_EQ(theirs.status, 200);
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(d.name) + ", cipher " + std::to_string(id));
      // Each side gets the other's bytes: the library opens our damaged body, and our code opens
      // the library's. Neither can hide a mistake by agreeing with itself.
      auto opened = store.call("decrypt", std::string("password=") + d.password, d.apply(*ours));
      EXPECT_EQ(opened.status, 422) << "the library opened what we sealed and damaged";
      EXPECT_FALSE(decryptAdminData(d.password, d.apply(theirs.body)).ok());
    }
  }
}

// Drops the value and keeps the error, so that calls returning a Result fit the Status signature
// of a test step.
template <typename T>
Status statusOf(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return Status::Ok();
}

// The one request the endpoint received, checked field by field.
struct Expected {
  std::string method, path, query;
  // Lower-case names in sorted order. The comparison is exact, so a header signed in addition
  // fails just like a missing one.
  std::vector<std::string> signed_headers;
  std::string region, content_type, plaintext;
  int status = 200;
};

void expectRecord(const json::Value& rec, const Expected& e) {
  EXPECT_EQ(rec["method"], e.method);
  EXPECT_EQ(rec["path"], e.path);
  EXPECT_EQ(rec["query"], e.query);
  EXPECT_EQ(rec["signedHeaders"], json::Value(e.signed_headers));
  EXPECT_EQ(rec["region"], e.region);
  EXPECT_EQ(rec["contentType"], e.content_type);
  // An empty plaintext means the body isn't compared, not that it must be empty.
  if (!e.plaintext.empty()) {
    EXPECT_EQ(rec["plaintext"], e.plaintext);
  }
  EXPECT_EQ(rec["status"], e.status);
  // Sealed request bodies use the PBKDF2 variant, which every server opens.
  const bool sealed = e.path == "/minio/admin/v3/add-user" || e.path == "/minio/admin/v3/idp/builtin/policy/attach";
  // -1 stands for a body that wasn't sealed. The add-canned-policy request is among those, as its
  // policy document travels in clear.
  EXPECT_EQ(rec["bodyCipher"], sealed ? 2 : -1);
}

// The endpoint is only worth its checks if it refuses what a real server
// refuses: requests signed one way and sent another, or with other keys.
TEST(StoreInterop, TheEndpointRefusesWhatTheServerWould) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto s3 = NewS3Client(settingsFor(store));
  ASSERT_TRUE(s3.ok());
  ASSERT_TRUE(CreateBucket(**s3, "judge").ok());
  // The payload hash declared for the empty body that all requests below carry.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* name;
    // The signature is computed over the first, while the URL carries the second. They differ only
    // in rows that test such a mismatch.
    std::string signed_query, wire_query;
    // Headers of the first list go into the signature; those of the second are added to the
    // request after signing.
    sigv4::Headers extra_signed, extra_unsigned;
    std::string secret, payload_hash;
    int status;
    // Empty when no error code is expected in the response.
    const char* code;
  };
  const std::string list = "delimiter=&encoding-type=url&fetch-owner=true&list-type=2&prefix=";
  const Case cases[] = {
      {"as signed", list, list, {}, {}, "keltomar", empty, 200, ""},
      // A server decodes '+' as a space before it re-encodes.
      {"raw plus on the wire", "prefix=a%2Bb", "prefix=a+b", {}, {}, "keltomar", empty, 403,
       "SignatureDoesNotMatch"},
      // A server would take this; the endpoint holds the client to sending
      // the text it signed.
      {"query not sorted", list, "prefix=&list-type=2&fetch-owner=true&encoding-type=url&delimiter=", {}, {},
       "keltomar", empty, 400, "NonCanonicalRequest"},
      {"unsigned header", list, list, {}, {{"X-Amz-Meta-Extra", "1"}}, "keltomar", empty, 403, "AccessDenied"},
      {"signed content type", list, list, {{"Content-Type", "text/plain"}}, {}, "keltomar", empty, 200, ""},
      {"wrong secret", list, list, {}, {}, "keltomaR", empty, 403, "SignatureDoesNotMatch"},
      {"payload not as hashed", list, list, {}, {}, "keltomar",
       "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881", 400, "XAmzContentSHA256Mismatch"},
  };
  // Requests are built by hand and sent through a bare transport, because the S3 client would sign
  // just what it sends.
  auto transport = http::NewTransport();
  ASSERT_TRUE(transport.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigv4::Input in;
    in.method = "GET";
    in.canonical_uri = "/judge/";
    in.canonical_query = c.signed_query;
    in.amz_date = sigv4::amzDate(now_utc());
    in.region = "us-east-1";
    // The hash is only declared here; the body sent is always empty. A row with another hash
    // therefore has a valid signature and must fail on the payload check instead.
    in.payload_hash = c.payload_hash;
    in.headers = c.extra_signed;
    in.headers.emplace_back("Host", store.endpoint);
    in.headers.emplace_back("X-Amz-Date", in.amz_date);
    in.headers.emplace_back("X-Amz-Content-Sha256", c.payload_hash);
    // Must come after all signed headers are in place and before the unsigned ones are added.
    auto sig = sigv4::sign(in, ObjectStore::kRootUser, c.secret);
    ASSERT_TRUE(sig.ok());
    // Reuses in.headers, so the signed headers go out with the very values that were signed.
    http::Request req{"GET", "http://" + store.endpoint + "/judge/?" + c.wire_query, in.headers, ""};
    req.headers.insert(req.headers.end(), c.extra_unsigned.begin(), c.extra_unsigned.end());
    req.headers.emplace_back("Authorization", sig->authorization);
    auto resp = (*transport)->send(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    if (*c.code) {
      EXPECT_NE(resp->body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << resp->body;
    }
  }
}

TEST(StoreInterop, EachOperationAsTheLibrariesReadIt) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto s3 = NewS3Client(settingsFor(store));
  auto admin = NewAdminClient(settingsFor(store));
  ASSERT_TRUE(s3.ok() && admin.ok());
  const std::vector<std::string> h3 = {"host", "x-amz-content-sha256", "x-amz-date"};
  const std::vector<std::string> h4 = {"content-type", "host", "x-amz-content-sha256", "x-amz-date"};
  const std::vector<std::string> md5 = {"content-md5", "host", "x-amz-content-sha256", "x-amz-date"};
  const std::string list = "delimiter=&encoding-type=url&fetch-owner=true&list-type=2&prefix=";
  // One key per page makes a listing of two objects take two requests, which brings the
  // continuation token into play.
  store.flags(R"({"attach":"current","pageSize":1})");
  struct Step {
    const char* name;
    std::function<Status()> run;
    // The requests this step must cause, in order. One client call may send several.
    std::vector<Expected> sent;
  };
  // The order matters, since steps build on each other: the bucket must be missing for the HEAD to
  // give 404, the listing step seeds the two objects that the next step deletes, and the bucket is
  // removed once it is empty.
  const std::vector<Step> steps = {
      {"add user", [&] { return CreateUser(**admin, "app-user", "s3cr3t <&> key"); },
       {{"PUT", "/minio/admin/v3/add-user", "accessKey=app-user", h3, "", "",
         R"({"secretKey":"s3cr3t \u003c\u0026\u003e key","status":"enabled"})"}}},
      {"policy and attach", [&] { return CreateBucketPolicy(**admin, "app-policy", "app-bucket", "app-user"); },
       {{"PUT", "/minio/admin/v3/add-canned-policy", "name=app-policy", h3, "", "", PolicyDocument("app-bucket")},
        {"POST", "/minio/admin/v3/idp/builtin/policy/attach", "", h4, "", "application/octet-stream",
         R"({"policies":["app-policy"],"user":"app-user"})"}}},
      {"head missing bucket", [&]() -> Status { return statusOf(BucketExists(**s3, "app-bucket")); },
       {{"HEAD", "/app-bucket/", "", h3, "us-east-1", "", "", 404}}},
      {"make bucket", [&] { return CreateBucket(**s3, "app-bucket"); },
       {{"PUT", "/app-bucket/", "", h3, "us-east-1", "", ""}}},
      {"list, two pages", [&]() -> Status {
         // Seeding must leave no record in the log, as the count below allows only the two listing
         // requests for this step.
         store.control("seed", "bucket=app-bucket&count=2&prefix=k");
         return statusOf(CountObjects(**s3, "app-bucket"));
       },
       {{"GET", "/app-bucket/", list, h3, "us-east-1", "", ""},
        {"GET", "/app-bucket/", "", h3, "us-east-1", "", ""}}},
      {"delete objects", [&] { return DeleteAllObjects(**s3, "app-bucket"); },
       {{"GET", "/app-bucket/", list, h3, "us-east-1", "", ""},
        {"GET", "/app-bucket/", "", h3, "us-east-1", "", ""},
        {"POST", "/app-bucket/", "delete=", md5, "us-east-1", "",
         "<Delete><Quiet>false</Quiet><Object><Key>k00000</Key></Object><Object><Key>k00001</Key></Object></Delete>"}}},
      {"remove bucket", [&] { return RemoveBucket(**s3, "app-bucket"); },
       {{"DELETE", "/app-bucket/", "", h3, "us-east-1", "", "", 204}}},
      {"remove user", [&] { return RemoveUser(**admin, "app-user"); },
       {{"DELETE", "/minio/admin/v3/remove-user", "accessKey=app-user", h3, "", "", ""}}},
      {"remove policy", [&] { return RemovePolicy(**admin, "app-policy"); },
       {{"DELETE", "/minio/admin/v3/remove-canned-policy", "name=app-policy", h3, "", "", ""}}},
  };
  // Number of log records already checked. The log isn't reset between steps, so each step's
  // requests start at this index.
  size_t seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Status st = step.run();
    EXPECT_TRUE(st.ok()) << st.error().message();
    json::Value log = store.log();
    // Stops the test on a wrong count, because the loop below indexes the log by position.
    ASSERT_EQ(log.size(), seen + step.sent.size()) << log.dump();
    for (size_t i = 0; i < step.sent.size(); ++i) {
      Expected e = step.sent[i];
      // Later pages carry the continuation token: percent-encoded, first.
      if (e.method == "GET" && e.query.empty()) {
        // A GET row with an empty query marks a later page, whose token can't be known beforehand.
        // Its shape is checked here: the token contains '+' and '/' and ends in '=', all escaped,
        // and the next parameter follows in sorted order.
        const std::string q = log[seen + i]["query"];
        EXPECT_EQ(q.rfind("continuation-token=", 0), 0u) << q;
        EXPECT_NE(q.find("%2B"), std::string::npos) << q;
        EXPECT_NE(q.find("%2F"), std::string::npos) << q;
        EXPECT_NE(q.find("%3D&delimiter=&encoding-type=url"), std::string::npos) << q;
        // Takes over the query just checked, so that expectRecord still compares the remaining
        // fields.
        e.query = q;
      }
      expectRecord(log[seen + i], e);
    }
    seen = log.size();
  }
}

TEST(StoreInterop, AttachAnswersOfEveryServerGeneration) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto admin = NewAdminClient(settingsFor(store));
  ASSERT_TRUE(admin.ok());
  struct Case {
    const char* flags;
    std::vector<std::pair<std::string, int>> calls;  // path after the prefix, status
  };
  // The first three rows differ only in replyCipher. The 400 row stands for a policy that is
  // already attached and must count as success. The 426 row must make the client fall back to the
  // older path, so it has two calls.
  const Case cases[] = {
      {R"({"attach":"current","replyCipher":0})", {{"idp/builtin/policy/attach", 200}}},
      {R"({"attach":"current","replyCipher":1})", {{"idp/builtin/policy/attach", 200}}},
      {R"({"attach":"current","replyCipher":2})", {{"idp/builtin/policy/attach", 200}}},
      {R"({"attach":"applied"})", {{"idp/builtin/policy/attach", 400}}},
      {R"({"attach":"created"})", {{"idp/builtin/policy/attach", 201}}},
      {R"({"attach":"absent"})", {{"idp/builtin/policy/attach", 426}, {"set-user-or-group-policy", 200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Clears the log along with the state, so the two set-up requests below are always records 0
    // and 1.
    store.control("reset");
    ASSERT_TRUE(CreateUser(**admin, "app-user", "s3cr3t-s3cr3t").ok());
    // Calls addCannedPolicy directly, because CreateBucketPolicy would also attach the policy and
    // add a request to the log.
    ASSERT_TRUE((*admin)->addCannedPolicy("app-policy", PolicyDocument("app-bucket")).ok());
    store.flags(c.flags);
    Status st = (*admin)->attachPolicy("app-policy", "app-user");
    EXPECT_TRUE(st.ok()) << st.error().message();
    // Whichever way the attach went, the endpoint must end up with exactly this one policy for the
    // user.
    EXPECT_EQ(store.state()["mappings"]["app-user"], json::Value::array({"app-policy"}));
    json::Value log = store.log();
    ASSERT_EQ(log.size(), 2 + c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(log[2 + i]["path"], "/minio/admin/v3/" + c.calls[i].first);
      EXPECT_EQ(log[2 + i]["status"], c.calls[i].second);
    }
    if (c.calls.size() == 2) {
      // Record 3 is the second call after the two set-up requests, the fallback. Its arguments
      // travel in the query.
      EXPECT_EQ(log[3]["query"], "isGroup=false&policyName=app-policy&userOrGroup=app-user");
    }
  }
}

TEST(StoreInterop, TheRootUserIsNoBucketUser) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto admin = NewAdminClient(settingsFor(store));
  ASSERT_TRUE(admin.ok());
  Status st = CreateUser(**admin, ObjectStore::kRootUser, "s3cr3t-s3cr3t");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a prefix test. The reason after the prefix is left open.
  EXPECT_EQ(st.error().message().rfind("creating user vesk: ", 0), 0u) << st.error().message();
  // The refusal must leave nothing behind in the user list.
  EXPECT_TRUE(store.state()["users"].empty());
}

TEST(StoreInterop, AwkwardKeysListAndDelete) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto s3 = NewS3Client(settingsFor(store));
  ASSERT_TRUE(s3.ok());
  ASSERT_TRUE(CreateBucket(**s3, "odd").ok());
  // Names that break careless XML, URL or line handling: markup, control characters, text that
  // already looks percent-encoded, double slashes, multi-byte UTF-8 and a 900-byte key. The "bom"
  // literal is split because its 'b' would otherwise be read as part of the hex escape.
  std::vector<std::string> keys = {
      "line\r\nbreak", "lone\rcr", "tab\there", "cdata]]>end", "%00", "%2B+plus", "a b+c~d*e",
      "u2028\xE2\x80\xA8sep", "\xEF\xBB\xBF" "bom", "quote\"'<&>", "dir//double/", "ctrl\x01key",
      std::string(900, 'k'), "\xC3\xA9t\xC3\xA9/\xF0\x9F\x98\x80",
  };
  json::Value seed = json::Value::object();
  seed["bucket"] = "odd";
  seed["keys"] = keys;
  // Sent as a JSON body, which can carry these names unchanged.
  ASSERT_EQ(store.call("seed", "", json::encode(seed, json::Layout::Compact)).status, 200);
  // Three keys per page spread the 14 keys over five pages, so awkward names also occur at page
  // ends.
  store.flags(R"({"pageSize":3})");

  auto listed = (*s3)->listObjects("odd");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> want = keys;
  // std::string compares bytes as unsigned, so the multi-byte names sort after all ASCII ones. The
  // listing must come back in that same order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listed, want);

  Status removed = DeleteAllObjects(**s3, "odd");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // Asks the endpoint itself, so that a fault in our own listing couldn't hide a leftover key.
  EXPECT_TRUE(store.objects("odd").empty()) << store.objects("odd").dump();
  EXPECT_TRUE(RemoveBucket(**s3, "odd").ok());
}

TEST(StoreInterop, ManyObjectsDeleteInBatchesAndKeyErrorsSurface) {
  VESK_REQUIRE_OBJECT_STORE(store);
  auto s3 = NewS3Client(settingsFor(store));
  ASSERT_TRUE(s3.ok());
  ASSERT_TRUE(CreateBucket(**s3, "many").ok());
  store.control("seed", "bucket=many&count=2501&prefix=obj/");
  // 2501 keys at 400 a page take seven listing requests, the last with 101 keys.
  store.flags(R"({"pageSize":400})");
  ASSERT_EQ(*CountObjects(**s3, "many"), 2501);
  // Drops the records of the count above, leaving only what the deletion sends.
  store.control("reset-log");

  ASSERT_TRUE(DeleteAllObjects(**s3, "many").ok());
  std::vector<size_t> batches;
  for (const auto& rec : store.log()) {
    if (rec["method"] != "POST") continue;
    const std::string body = rec["plaintext"];
    size_t n = 0;
    // Counts opening tags in the request body, one for each key to delete. The search resumes one
    // character past the last hit, so no tag is counted twice.
    for (size_t at = body.find("<Object>"); at != std::string::npos; at = body.find("<Object>", at + 1)) ++n;
    batches.push_back(n);
  }
  // Batches hold up to 1000 keys whatever the page size: 2501 = 1000 + 1000 + 501, not one batch
  // per page of 400.
  EXPECT_EQ(batches, (std::vector<size_t>{1000, 1000, 501}));
  EXPECT_EQ(*CountObjects(**s3, "many"), 0);

  // A key the server refuses stops the removal with that key's reason.
  store.control("seed", "bucket=many&count=3&prefix=kept-");
  store.flags(R"({"deleteErrors":["kept-00001"]})");
  Status refused = DeleteAllObjects(**s3, "many");
  ASSERT_FALSE(refused.ok());
  // The message names the key and gives the server's own text for it.
  EXPECT_EQ(refused.error().message(), "removing object kept-00001: Access Denied.");
  // The other two keys are gone: a refused key doesn't undo the rest of its batch.
  EXPECT_EQ(store.objects("many"), json::Value::array({"kept-00001"}));
}

}  // namespace
}  // namespace vesk::minio
