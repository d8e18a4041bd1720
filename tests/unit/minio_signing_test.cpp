// Request signing and the S3 wire format, against published vectors.
#include <gtest/gtest.h>

#include <deque>

#include "minio/admin.h"
#include "minio/admin_crypto.h"
#include "minio/s3.h"
#include "minio/sigv4.h"
#include "support/crypto.h"

namespace vesk::minio {
namespace {

constexpr const char* E = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* H3Date = "20260101T000000Z";

struct SignCase {
  const char* name;
  sigv4::Input in;
  const char* access_key;
  const char* secret_key;
  const char* cr_hash;  // "" when the source gives only the signature
  const char* signature;
};

sigv4::Input input(std::string method, std::string uri, std::string query, sigv4::Headers headers,
                   std::string payload, std::string date, std::string region, std::string service) {
  sigv4::Input in;
  in.method = std::move(method);
  in.canonical_uri = std::move(uri);
  in.canonical_query = std::move(query);
  in.headers = std::move(headers);
  in.payload_hash = std::move(payload);
  in.amz_date = std::move(date);
  in.region = std::move(region);
  in.service = std::move(service);
  return in;
}

// The AWS test suite: service "service", no payload header.
sigv4::Input suite(std::string uri, std::string query, sigv4::Headers extra = {}) {
  extra.emplace_back("Host", "example.amazonaws.com");
  extra.emplace_back("X-Amz-Date", "20150830T123600Z");
  return input("GET", std::move(uri), std::move(query), std::move(extra), E, "20150830T123600Z", "us-east-1",
               "service");
}

// The S3 reference's worked examples.
sigv4::Input s3doc(std::string method, std::string uri, std::string query, std::string payload,
                   sigv4::Headers extra = {}) {
  extra.emplace_back("Host", "examplebucket.s3.amazonaws.com");
  extra.emplace_back("x-amz-date", "20130524T000000Z");
  extra.emplace_back("x-amz-content-sha256", payload);
  return input(std::move(method), std::move(uri), std::move(query), std::move(extra), payload, "20130524T000000Z",
               "us-east-1", "s3");
}

// Requests shaped like the object store's, signed as minioadmin.
sigv4::Input local(std::string method, std::string path, sigv4::Params query, std::string payload,
                   std::string region, sigv4::Headers extra = {}) {
  extra.emplace_back("Host", "localhost:9000");
  extra.emplace_back("X-Amz-Date", H3Date);
  extra.emplace_back("X-Amz-Content-Sha256", payload);
  return input(std::move(method), sigv4::encodePath(path), sigv4::canonicalQuery(std::move(query)),
               std::move(extra), payload, H3Date, std::move(region), "s3");
}

sigv4::Params listQuery() {
  return {{"list-type", "2"}, {"encoding-type", "url"}, {"prefix", ""}, {"delimiter", ""}, {"fetch-owner", "true"}};
}

TEST(SigV4, PublishedAndWorkedVectors) {
  const char* kSuiteKey = "AKIDEXAMPLE";
  const char* kSuiteSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const char* kDocKey = "AKIAIOSFODNN7EXAMPLE";
  const char* kDocSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  auto token = listQuery();
  token.emplace_back("continuation-token", "W21pbmlvX2NhY2hlOnYyLHJldHVybjpd+/8=");
  const SignCase cases[] = {
      {"get-vanilla", suite("/", ""), kSuiteKey, kSuiteSecret,
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-encoded",
       suite("/", sigv4::canonicalQuery({{"Param-3", "Value3"}, {"Param", "Value2"}, {"\xE1\x88\xB4", "Value1"}})),
       kSuiteKey, kSuiteSecret, "868294f5c38bd141c4972a373a76654f1418a8e4fc18b2e7903ae45e8ae0ec71",
       "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac"},
      {"get-space-unnormalized", suite(sigv4::encodePath("/example space/"), ""), kSuiteKey, kSuiteSecret,
       "63ee75631ed7234ae61b5f736dfc7754cdccfedbff4b5128a915706ee9390d86",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-header-value-trim", suite("/", "", {{"My-Header1", "  value1 "}, {"My-Header2", "\"a   b   c\""}}),
       kSuiteKey, kSuiteSecret, "a726db9b0df21c14f559d0a978e563112acb1b9e05476f0a6a1c7d68f28605c7",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"s3 GET object", s3doc("GET", "/test.txt", "", E, {{"Range", "bytes=0-9"}}), kDocKey, kDocSecret, "",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3 PUT object",
       s3doc("PUT", sigv4::encodePath("/test$file.text"), "",
             "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
             {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}),
       kDocKey, kDocSecret, "", "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3 GET lifecycle", s3doc("GET", "/", sigv4::canonicalQuery({{"lifecycle", ""}}), E), kDocKey, kDocSecret,
       "", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"s3 GET bucket", s3doc("GET", "/", sigv4::canonicalQuery({{"max-keys", "2"}, {"prefix", "J"}}), E), kDocKey,
       kDocSecret, "", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"add-user", local("PUT", "/minio/admin/v3/add-user", {{"accessKey", "app-user"}},
                         "9628264dff4ef75a2c038b02158295f1fba35c3457478f62e5a8fcccab0469d4", ""),
       "minioadmin", "minioadmin", "636a8772e80944bcb7c87fc8c4b978aae548a53a4c95052d0689924855863a58",
       "481e6ed5e754ea80a92acff1397b7ae3c36d2824bf3928a049e1ca1289b7987f"},
      {"add-user us-east-1", local("PUT", "/minio/admin/v3/add-user", {{"accessKey", "app-user"}},
                                   "9628264dff4ef75a2c038b02158295f1fba35c3457478f62e5a8fcccab0469d4", "us-east-1"),
       "minioadmin", "minioadmin", "636a8772e80944bcb7c87fc8c4b978aae548a53a4c95052d0689924855863a58",
       "d94c30ab8c03a2e6f86fcd125d3c77b757ad88d0d89cbd864b735df9aa8211b9"},
      {"attach", local("POST", "/minio/admin/v3/idp/builtin/policy/attach", {},
                       "f7e4976cbcf3844e1c9d7e167b0be8e31a25b6f80b9f8643ea8e302e68cad346", "",
                       {{"Content-Type", "application/octet-stream"}}),
       "minioadmin", "minioadmin", "3421a8201c4932c112fdae2650f58c99d6b24ac0b04c228de9027997d55df6b9",
       "dcd0237bfe45e9fc5b8682d4505697c3d2e8108066b6c44ae43ca8ee65788b9a"},
      {"add-canned-policy", local("PUT", "/minio/admin/v3/add-canned-policy", {{"name", "app-policy"}},
                                  "115512c31dfc30daa4dd68a85f9b76399506a777b468e036109ccf294334f876", ""),
       "minioadmin", "minioadmin", "a689018bdefd4e2a474e4d47837f62e0e0d1167ef22b0320034009da2193784b",
       "b7016bcd2f3d44fecc84185cbe599d40ef3fddb411ca303d3a6e89210c24a601"},
      {"remove-user", local("DELETE", "/minio/admin/v3/remove-user", {{"accessKey", "app-user"}}, E, ""),
       "minioadmin", "minioadmin", "1fbee6ed794c28f676d13623d5b31dd1970d362f65f46120f47ccd659fbdadd2",
       "82a3a32703fcbc1ec26660fe9e934b6e8aa12061e598fe12bcc9345a2a3a2791"},
      {"head bucket", local("HEAD", "/app-bucket/", {}, E, "us-east-1"), "minioadmin", "minioadmin",
       "30c1c6b2067a53b5d23d23cbb58ac2078647635c2b7f4194ef8dc6b40759587e",
       "7f032e93b0313cbe625bd214319e1598342de7f8db7d756a92dc4fcc5db8e72d"},
      {"put bucket", local("PUT", "/app-bucket/", {}, "UNSIGNED-PAYLOAD", "us-east-1"), "minioadmin", "minioadmin",
       "6fd3b3df1c4dc1129b44c4165b15ae7032298e8c1675ee4eabd001e20abbeaea",
       "12517982dde742ffe8ba23cc0bb0f7751930bbc595146e40b19bb847cd40ac2b"},
      {"list page 1", local("GET", "/app-bucket/", listQuery(), E, "us-east-1"), "minioadmin", "minioadmin",
       "2411d20c48ff6ae047492f36b85d295656159861ca3018b506d892c7cf283294",
       "413f2cc0e4dd08585745e67319bada64ed9e74abad8eea70629e5c3463b0da74"},
      {"list page 2", local("GET", "/app-bucket/", token, E, "us-east-1"), "minioadmin", "minioadmin",
       "510d311661f8b52dce33cc329f56d2587aac759405fc414622de132923143d43",
       "529731e24860e3cce8bbd858780a77cc8d4dead5740ea5e8bca874e26a0b28f6"},
      {"delete objects", local("POST", "/app-bucket/", {{"delete", ""}},
                               "4f287eed2484c4e50cd7215ced9776135d24d2f51980a53c2c2fed1d79d42d7f", "us-east-1",
                               {{"Content-Md5", "3vCIxu5cZuIFvCRmU/uJZQ=="}}),
       "minioadmin", "minioadmin", "c025375b0a9dcc45b464555b7b3d35c9f1fdb8e22d918a5271492cdf32aa77c1",
       "5153d612b1d424742ba98c5c6c56ad24f28c40917a9a8a1f5c7323eb68634aa7"},
      {"delete bucket", local("DELETE", "/app-bucket/", {}, E, "us-east-1"), "minioadmin", "minioadmin",
       "8d755826d16a3c0d554bc1e0e48a7eaac127c1e526d8cec5616c93007fc3e0cf",
       "3e3d57699d2a5f0b1985a2413548b9b3572be4071ce4131f775a8468360f0cb5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = sigv4::sign(c.in, c.access_key, c.secret_key);
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    if (*c.cr_hash) {
      EXPECT_EQ(crypto::hex(*crypto::sha256(sig->canonical_request)), c.cr_hash);
    }
    EXPECT_EQ(sig->signature, c.signature);
  }
}

TEST(SigV4, AddUserInFull) {
  auto sig = sigv4::sign(local("PUT", "/minio/admin/v3/add-user", {{"accessKey", "app-user"}},
                               "9628264dff4ef75a2c038b02158295f1fba35c3457478f62e5a8fcccab0469d4", ""),
                         "minioadmin", "minioadmin");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->canonical_request,
            "PUT\n/minio/admin/v3/add-user\naccessKey=app-user\nhost:localhost:9000\n"
            "x-amz-content-sha256:9628264dff4ef75a2c038b02158295f1fba35c3457478f62e5a8fcccab0469d4\n"
            "x-amz-date:20260101T000000Z\n\nhost;x-amz-content-sha256;x-amz-date\n"
            "9628264dff4ef75a2c038b02158295f1fba35c3457478f62e5a8fcccab0469d4");
  EXPECT_EQ(sig->string_to_sign,
            "AWS4-HMAC-SHA256\n20260101T000000Z\n20260101//s3/aws4_request\n"
            "636a8772e80944bcb7c87fc8c4b978aae548a53a4c95052d0689924855863a58");
  EXPECT_EQ(sig->authorization,
            "AWS4-HMAC-SHA256 Credential=minioadmin/20260101//s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=481e6ed5e754ea80a92acff1397b7ae3c36d2824bf3928a049e1ca1289b7987f");
}

TEST(SigV4, EncodesEveryReservedByteOnce) {
  EXPECT_EQ(sigv4::encodePath("/b/a b+c%/é~"), "/b/a%20b%2Bc%25/%C3%A9~");
  EXPECT_EQ(sigv4::canonicalQuery({{"x?delete", "a/b=c&d"}, {"a", ""}}), "a=&x%3Fdelete=a%2Fb%3Dc%26d");
}

// Records requests and answers from a script.
class ScriptedTransport : public http::Transport {
 public:
  explicit ScriptedTransport(std::vector<http::Request>* log) : log_(log) {}
  std::deque<http::Response> answers;
  Result<http::Response> send(const http::Request& req) override {
    log_->push_back(req);
    if (answers.empty()) return Error("no answer scripted");
    auto r = answers.front();
    answers.pop_front();
    return r;
  }

 private:
  std::vector<http::Request>* log_;
};

std::string header(const http::Request& req, const std::string& name) {
  for (const auto& [n, v] : req.headers)
    if (n == name) return v;
  return "";
}

// A client at the worked examples' time, address and credentials.
struct Fixture {
  std::vector<http::Request> sent;
  ScriptedTransport* transport;
  S3Client client;
  Fixture() : transport(nullptr), client(make(this)) {}
  static Connection make(Fixture* f) {
    auto t = std::make_unique<ScriptedTransport>(&f->sent);
    f->transport = t.get();
    Settings s{"localhost:9000", "minioadmin", "minioadmin"};
    return Connection(s, std::move(t), [] { return Time{1767225600, 0}; });
  }
};

http::Response answer(int status, std::string body = "") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(S3Wire, DeleteObjectsRequestMatchesTheWorkedExample) {
  Fixture f;
  f.transport->answers.push_back(answer(200, "<DeleteResult><Deleted><Key>a.txt</Key></Deleted></DeleteResult>"));
  auto failed = f.client.removeObjects("app-bucket", {"a.txt", "dir/b c.txt"});
  ASSERT_TRUE(failed.ok()) << failed.error().message();
  EXPECT_TRUE(failed->empty());
  ASSERT_EQ(f.sent.size(), 1u);
  const auto& req = f.sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://localhost:9000/app-bucket/?delete=");
  EXPECT_EQ(req.body,
            "<Delete><Quiet>false</Quiet><Object><Key>a.txt</Key></Object><Object><Key>dir/b c.txt</Key></Object>"
            "</Delete>");
  EXPECT_EQ(header(req, "Content-Md5"), "3vCIxu5cZuIFvCRmU/uJZQ==");
  EXPECT_NE(header(req, "Authorization").find("Signature=5153d612b1d424742ba98c5c6c56ad24f28c40917a9a8a1f5c7323eb68634aa7"),
            std::string::npos);
}

TEST(S3Wire, ListingFollowsATokenWithReservedCharacters) {
  Fixture f;
  f.transport->answers.push_back(answer(200, R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>app-bucket</Name>
<NextContinuationToken>W21pbmlvX2NhY2hlOnYyLHJldHVybjpd+/8=</NextContinuationToken><IsTruncated>true</IsTruncated>
<Contents><Key>dir/a+b%2Bc.txt</Key><ETag>&#34;abc&#34;</ETag></Contents><EncodingType>url</EncodingType>
</ListBucketResult>)"));
  f.transport->answers.push_back(answer(200, R"(<ListBucketResult><IsTruncated>false</IsTruncated>
<Contents><Key>z</Key></Contents></ListBucketResult>)"));
  auto keys = f.client.listObjects("app-bucket");
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"dir/a b+c.txt", "z"}));
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[1].url,
            "http://localhost:9000/app-bucket/?continuation-token=W21pbmlvX2NhY2hlOnYyLHJldHVybjpd%2B%2F8%3D"
            "&delimiter=&encoding-type=url&fetch-owner=true&list-type=2&prefix=");
  EXPECT_NE(header(f.sent[1], "Authorization").find("Signature=529731e24860e3cce8bbd858780a77cc8d4dead5740ea5e8bca874e26a0b28f6"),
            std::string::npos);
}

TEST(S3Wire, DeletesInBatchesOfAThousandAndSinglyWhatXMLCannotCarry) {
  Fixture f;
  std::vector<std::string> keys;
  for (int i = 0; i < 2001; ++i) keys.push_back("k" + std::to_string(i));
  keys.push_back(std::string("bad\x01key"));
  for (int i = 0; i < 4; ++i) f.transport->answers.push_back(answer(i == 0 ? 204 : 200, "<DeleteResult/>"));
  auto failed = f.client.removeObjects("b1b", keys);
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->empty());
  ASSERT_EQ(f.sent.size(), 4u);
  EXPECT_EQ(f.sent[2].method, "DELETE");
  EXPECT_EQ(f.sent[2].url, "http://localhost:9000/b1b/bad%01key");
  size_t objects = 0;
  for (size_t i : {0, 1, 3}) {
    size_t n = 0;
    for (size_t p = f.sent[i].body.find("<Object>"); p != std::string::npos; p = f.sent[i].body.find("<Object>", p + 1))
      ++n;
    EXPECT_LE(n, kMaxDeleteBatch);
    objects += n;
  }
  EXPECT_EQ(objects, 2001u);
}

TEST(S3Wire, AnswersAndErrors) {
  // Per-key failures, a 200 that is an error document, and error texts.
  auto failed = parseDeleteResult(R"(<DeleteResult><Deleted><Key>a</Key></Deleted>
<Error><Code>AccessDenied</Code><Message>Access Denied.</Message><Key>b&amp;c</Key><VersionId></VersionId></Error>
<Error><Code>NoSuchVersion</Code><Message>gone</Message><Key>d</Key></Error></DeleteResult>)");
  ASSERT_TRUE(failed.ok());
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].key, "b&c");
  EXPECT_EQ((*failed)[0].error.message(), "Access Denied.");

  auto err = parseDeleteResult("<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "Please reduce your request rate.");
  EXPECT_FALSE(parseListPage("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>").ok());

  http::Response notEmpty = answer(409, R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>BucketNotEmpty</Code><Message>The bucket you tried to delete is not empty</Message></Error>)");
  EXPECT_EQ(s3Error(notEmpty).message(), "The bucket you tried to delete is not empty");
  http::Response head = answer(400);
  head.headers["x-minio-error-desc"] = "\"Bad request\"";
  EXPECT_EQ(s3Error(head).message(), "Bad request");
  http::Response bare = answer(502);
  bare.reason = "Bad Gateway";
  EXPECT_EQ(s3Error(bare).message(), "502 Bad Gateway");

  EXPECT_EQ(adminError(answer(404, R"x({"Code":"XMinioAdminNoSuchUser","Message":"The specified user does not exist. (Specified user does not exist)","Resource":"/minio/admin/v3/remove-user"})x"))
                .message(),
            "The specified user does not exist. (Specified user does not exist)");
  EXPECT_EQ(adminError(answer(403, "<Error><Code>RequestTimeTooSkewed</Code><Message>The difference between the "
                                   "request time and the server's time is too large.</Message></Error>"))
                .message(),
            "The difference between the request time and the server's time is too large.");
}

TEST(S3Wire, HeadTellsMissingFromFailing) {
  Fixture f;
  f.transport->answers.push_back(answer(200));
  f.transport->answers.push_back(answer(404));
  http::Response denied = answer(403);
  f.transport->answers.push_back(denied);
  EXPECT_TRUE(*f.client.bucketExists("app-bucket"));
  EXPECT_FALSE(*f.client.bucketExists("app-bucket"));
  auto r = f.client.bucketExists("app-bucket");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Access Denied.");
  EXPECT_EQ(f.sent[0].method, "HEAD");
  EXPECT_EQ(f.sent[0].url, "http://localhost:9000/app-bucket/");
  EXPECT_NE(header(f.sent[0], "Authorization").find("Signature=7f032e93b0313cbe625bd214319e1598342de7f8db7d756a92dc4fcc5db8e72d"),
            std::string::npos);
}

TEST(AdminWire, AttachTrustsTheStatusAndChecksOnlyTheAnswersFraming) {
  // Sealed under a key this client does not hold: it is read as framed,
  // never opened (which could cost an Argon2id derivation).
  auto foreign = encryptAdminData("someone-else", R"({"policiesAttached":["p"]})");
  ASSERT_TRUE(foreign.ok());
  struct Case {
    const char* name;
    http::Response answer;
    const char* error;  // "" when the attach succeeds
  };
  const Case cases[] = {
      {"sealed answer", answer(200, *foreign), ""},
      {"empty answer", answer(200), ""},
      {"page of a proxy", answer(200, "<html><body>OK</body></html>"), "reading attach answer: unexpected header"},
      {"unknown cipher", answer(200, std::string(32, 's') + '\x07' + std::string(40, 'x')),
       "reading attach answer: invalid encryption algorithm ID"},
      {"cut inside the tag", answer(200, foreign->substr(0, 41 + 15)),
       "reading attach answer: body cut inside a fragment's tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Request> sent;
    auto t = std::make_unique<ScriptedTransport>(&sent);
    t->answers.push_back(c.answer);
    AdminClient admin(Connection(Settings{"localhost:9000", "minioadmin", "minioadmin"}, std::move(t)));
    Status st = admin.attachPolicy("p", "u");
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    EXPECT_EQ(sent.size(), 1u);
  }
}

TEST(S3Wire, UrlDecoding) {
  EXPECT_EQ(urlDecode("dir/a+b%2Bc.txt"), "dir/a b+c.txt");
  EXPECT_EQ(urlDecode("%e2%82%AC%2"), "\xe2\x82\xac%2");
}

}  // namespace
}  // namespace vesk::minio
