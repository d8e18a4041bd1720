#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "docker/engine.h"
#include "docker/exec.h"
#include "harness/fixtures.h"
#include "support/fs.h"

namespace vesk::docker {

void PrintTo(const Endpoint& e, std::ostream* os) {
  *os << "{" << e.host << " context=" << e.context << " tls=" << e.tls << " verify=" << e.tls_verify
      << " ca=" << e.ca_file << " cert=" << e.cert_file << " key=" << e.key_file << "}";
}

void PrintTo(const Container& c, std::ostream* os) {
  *os << "{" << c.id.substr(0, 12) << " " << c.name << " " << c.state << " health=" << c.health
      << " labels=";
  for (const auto& [k, v] : c.labels) *os << k << "=" << v << ",";
  *os << " networks=";
  for (const auto& n : c.networks) *os << n << ",";
  *os << "}";
}

namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Var = std::optional<std::string>;

void put(const std::string& path, const std::string& text) {
  ASSERT_TRUE(fs::mkdir_all(fs::dir_name(path), 0755).ok()) << path;
  testing::write_text(path, text);
}

// ---------------------------------------------------------------------------
// Endpoint resolution

// Context store directories are named by sha256 of the context name
// (computed independently of the code under test).
constexpr const char* kDesktopSHA =
    "fe9c6bd7a66301f49ca9b6a70b217107cd1284598bfc254700c989b916da791e";
constexpr const char* kRemoteSHA =
    "b71199ebd070b36beab7317920c2c2f1d777df8d05e5527d8458fda57cb17a7a";
constexpr const char* kSkipSHA = "42e93b9bb77d8a73e8412111b8f3d6befab66bf48fdcdefa80bb111819aa0cb1";
constexpr const char* kPlainSHA =
    "a116c9ed46d6207734a43317d30fd88f52ac8634c37d904bbf4e41d865f90475";
constexpr const char* kNosuchSHA =
    "9e62f93eb7d2499903ac66232f187c56fc050eb74c765f90eb214360b21f0e96";

// "$T" stands for the temporary directory; nullptr for an unset variable.
Var expand(const char* s, const std::string& t) {
  if (!s) return std::nullopt;
  std::string out = s;
  for (size_t p; (p = out.find("$T")) != std::string::npos;) out.replace(p, 2, t);
  return out;
}

TEST(ResolveEndpoint, FollowsDockerClientPrecedence) {
  TempDir tmp;
  const std::string T = tmp.path();
  const std::string remote_tls = "$T/cfg/contexts/tls/" + std::string(kRemoteSHA) + "/docker/";
  auto meta = [&](const char* sha, const std::string& json) {
    put(T + "/cfg/contexts/meta/" + sha + "/meta.json", json);
  };
  put(T + "/cfg/config.json", R"({"auths":{},"currentContext":"remote"})");
  meta(
      kRemoteSHA,
      R"({"Name":"remote","Metadata":{},"Endpoints":{"docker":{"Host":"tcp://10.1.2.3","SkipTLSVerify":false}}})");
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"})
    put(*expand(remote_tls.c_str(), T) + f, "x");
  meta(kDesktopSHA,
       R"({"Name":"desktop-linux","Metadata":{},"Endpoints":{"docker":{"Host":"unix://)" + T +
           R"(/home/.docker/run/docker.sock","SkipTLSVerify":false}}})");
  meta(
      kSkipSHA,
      R"({"Name":"skip","Endpoints":{"docker":{"Host":"tcp://127.0.0.1:2376","SkipTLSVerify":true}}})");
  meta(kPlainSHA, R"({"Name":"plain","Endpoints":{"docker":{"Host":"tcp://10.0.0.7"}}})");
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) put(T + "/cfg/" + f, "x");
  put(T + "/ca-only/ca.pem", "x");
  put(T + "/empty/.keep", "");
  put(T + "/home/.docker/config.json", R"({"currentContext":"nosuch"})");

  struct Case {
    const char* name;
    const char* host = nullptr;
    const char* context = nullptr;
    const char* tls_verify = nullptr;
    const char* tls = nullptr;
    const char* cert_path = nullptr;
    const char* config = "$T/cfg";
    const char* home = "$T/home";
    // Wanted endpoint, or the whole error text.
    const char* want_host = nullptr;
    const char* want_context = "default";
    bool want_tls = false;
    bool want_verify = true;
    const char* want_ca = "";
    const char* want_cert = "";
    const char* want_key = "";
    const char* want_error = nullptr;
  };
  const std::string remote_ca = remote_tls + "ca.pem", remote_cert = remote_tls + "cert.pem",
                    remote_key = remote_tls + "key.pem";
  const std::string nosuch_cfg =
      "unable to resolve docker endpoint: context \"nosuch\": context not found: open "
      "$T/cfg/contexts/meta/" +
      std::string(kNosuchSHA) + "/meta.json: no such file or directory";
  const std::string nosuch_home =
      "unable to resolve docker endpoint: context \"nosuch\": context not found: open "
      "$T/home/.docker/contexts/meta/" +
      std::string(kNosuchSHA) + "/meta.json: no such file or directory";
  const Case cases[] = {
      {.name = "DOCKER_HOST beats DOCKER_CONTEXT; tcp gets port 2375",
       .host = "tcp://10.0.0.9",
       .context = "desktop-linux",
       .want_host = "tcp://10.0.0.9:2375"},
      {.name = "empty DOCKER_HOST counts as unset",
       .host = "",
       .context = "desktop-linux",
       .want_host = "unix://$T/home/.docker/run/docker.sock",
       .want_context = "desktop-linux"},
      {.name = "currentContext with TLS material",
       .want_host = "tcp://10.1.2.3:2376",
       .want_context = "remote",
       .want_tls = true,
       .want_ca = remote_ca.c_str(),
       .want_cert = remote_cert.c_str(),
       .want_key = remote_key.c_str()},
      {.name = "empty DOCKER_CONTEXT counts as unset",
       .context = "",
       .want_host = "tcp://10.1.2.3:2376",
       .want_context = "remote",
       .want_tls = true,
       .want_ca = remote_ca.c_str(),
       .want_cert = remote_cert.c_str(),
       .want_key = remote_key.c_str()},
      {.name = "DOCKER_CONTEXT=default overrides currentContext",
       .context = "default",
       .want_host = "unix:///var/run/docker.sock"},
      {.name = "SkipTLSVerify alone means unverified TLS",
       .context = "skip",
       .want_host = "tcp://127.0.0.1:2376",
       .want_context = "skip",
       .want_tls = true,
       .want_verify = false},
      {.name = "TLS variables do not apply to a named context",
       .context = "plain",
       .tls_verify = "1",
       .want_host = "tcp://10.0.0.7:2375",
       .want_context = "plain"},
      {.name = "unknown context", .context = "nosuch", .want_error = nosuch_cfg.c_str()},
      {.name = "no config.json means the default context",
       .config = "$T/empty",
       .want_host = "unix:///var/run/docker.sock"},
      {.name = "without DOCKER_CONFIG the store is under $HOME/.docker",
       .config = nullptr,
       .want_error = nosuch_home.c_str()},
      {.name = "bare unix:// is the default socket",
       .host = "unix://",
       .want_host = "unix:///var/run/docker.sock"},
      {.name = "DOCKER_TLS_VERIFY=0 still verifies; missing cert and key are skipped",
       .host = "tcp://h",
       .tls_verify = "0",
       .cert_path = "$T/ca-only",
       .want_host = "tcp://h:2376",
       .want_tls = true,
       .want_ca = "$T/ca-only/ca.pem"},
      {.name = "DOCKER_TLS: unverified, localhost:2376, files from the config dir",
       .context = "default",
       .tls = "1",
       .want_host = "tcp://localhost:2376",
       .want_tls = true,
       .want_verify = false,
       .want_ca = "$T/cfg/ca.pem",
       .want_cert = "$T/cfg/cert.pem",
       .want_key = "$T/cfg/key.pem"},
      {.name = "verified TLS needs ca.pem",
       .context = "default",
       .tls_verify = "1",
       .cert_path = "$T/empty",
       .want_error =
           "unable to resolve docker endpoint: open $T/empty/ca.pem: no such file or directory"},
      {.name = "TLS variables do not apply to a unix socket",
       .host = "unix:///run/x.sock",
       .tls_verify = "1",
       .want_host = "unix:///run/x.sock"},
      {.name = "IPv6 gets brackets and a port",
       .host = "tcp://[::1]",
       .want_host = "tcp://[::1]:2375"},
      {.name = "bare IPv6 with a zone gets brackets",
       .host = "tcp://fe80::1%eth0",
       .want_host = "tcp://[fe80::1%eth0]:2375"},
      {.name = "a bracket inside the name",
       .host = "tcp://a]b:c:d",
       .want_error = "unable to resolve docker endpoint: docker host \"tcp://a]b:c:d\": invalid address"},
      {.name = "a space inside the name",
       .host = "tcp://my host:2375",
       .want_error = "unable to resolve docker endpoint: docker host \"tcp://my host:2375\": invalid address"},
      {.name = "explicit port kept", .host = " tcp://h:12375 ", .want_host = "tcp://h:12375"},
      {.name = "bad port",
       .host = "tcp://h:x",
       .want_error =
           "unable to resolve docker endpoint: docker host \"tcp://h:x\": invalid port \"x\""},
      {.name = "ssh refused",
       .host = "ssh://me@box",
       .want_error =
           "unable to resolve docker endpoint: docker host \"ssh://me@box\": ssh:// endpoints are "
           "not supported; use a unix socket (unix://) or tcp (tcp://)"},
      {.name = "npipe refused",
       .host = "npipe:////./pipe/docker_engine",
       .want_error =
           "unable to resolve docker endpoint: docker host \"npipe:////./pipe/docker_engine\": "
           "npipe:// endpoints are not supported; use a unix socket (unix://) or tcp (tcp://)"},
      {.name = "fd refused",
       .host = "fd://",
       .want_error =
           "unable to resolve docker endpoint: docker host \"fd://\": fd:// endpoints are not "
           "supported; use a unix socket (unix://) or tcp (tcp://)"},
      {.name = "unknown scheme",
       .host = "http://h",
       .want_error =
           "unable to resolve docker endpoint: docker host \"http://h\": unknown endpoint type; "
           "use a unix socket (unix://) or tcp (tcp://)"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"DOCKER_HOST", expand(c.host, T)},
                   {"DOCKER_CONTEXT", expand(c.context, T)},
                   {"DOCKER_TLS_VERIFY", expand(c.tls_verify, T)},
                   {"DOCKER_TLS", expand(c.tls, T)},
                   {"DOCKER_CERT_PATH", expand(c.cert_path, T)},
                   {"DOCKER_CONFIG", expand(c.config, T)},
                   {"HOME", expand(c.home, T)}});
    auto ep = ResolveEndpoint();
    if (c.want_error) {
      ASSERT_FALSE(ep.ok()) << c.name;
      EXPECT_EQ(ep.error().message(), *expand(c.want_error, T)) << c.name;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.name << ": " << ep.error().message();
    Endpoint want{*expand(c.want_host, T), c.want_context,        c.want_tls,
                  c.want_verify,           *expand(c.want_ca, T), *expand(c.want_cert, T),
                  *expand(c.want_key, T)};
    EXPECT_EQ(*ep, want) << c.name;
  }
}

// The docker client's files are outside input: any content resolves to an
// endpoint or to an error, never to an exception.
TEST(ResolveEndpoint, TurnsHostileClientFilesIntoErrorsOrValues) {
  constexpr const char* kCtxSHA = "0230c6b1d833c51cc426492022677b74c60d82891931221a42db9e7bb06205e9";
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string cfg_err = "unable to resolve docker endpoint: loading docker client configuration $T/config.json: ";
  const std::string meta_err = "unable to resolve docker endpoint: context \"ctx\": reading $T/contexts/meta/" +
                               std::string(kCtxSHA) + "/meta.json: ";
  const std::string no_endpoint = "unable to resolve docker endpoint: context \"ctx\": cannot find docker endpoint in $T/contexts/meta/" +
                                  std::string(kCtxSHA) + "/meta.json";
  struct Case {
    std::string config;  // config.json
    std::string meta;    // meta.json of the context "ctx"
    std::string want;    // host, or the whole error
  } cases[] = {
      {R"({"currentContext":5})", "", cfg_err + "currentContext: expected a string"},
      {R"({"currentContext":["ctx"]})", "", cfg_err + "currentContext: expected a string"},
      {R"({"currentContext":null})", "", "unix:///var/run/docker.sock"},
      {"[1]", "", cfg_err + "expected a JSON object"},
      {deep, "", cfg_err + "expected a JSON object"},
      {"1e999", "", cfg_err + "number overflow"},
      {R"({"currentContext":"ctx"})", "[]", no_endpoint},
      {R"({"currentContext":"ctx"})", deep, no_endpoint},
      {R"({"currentContext":"ctx"})", R"({"Endpoints":5})", no_endpoint},
      {R"({"currentContext":"ctx"})", R"({"Endpoints":{"docker":"tcp://h"}})",
       meta_err + "Endpoints.docker: expected an object"},
      {R"({"currentContext":"ctx"})", R"({"Endpoints":{"docker":{"Host":5}}})",
       meta_err + "Endpoints.docker: Host: expected a string"},
      {R"({"currentContext":"ctx"})",
       R"({"Endpoints":{"docker":{"Host":"tcp://h","SkipTLSVerify":"true"}}})",
       meta_err + "Endpoints.docker.SkipTLSVerify: expected true or false"},
      {R"({"currentContext":"ctx"})",
       R"({"Endpoints":{"docker":{"Host":"tcp://h:1e9","SkipTLSVerify":null}}})",
       "unable to resolve docker endpoint: context \"ctx\": docker host \"tcp://h:1e9\": invalid port \"1e9\""},
      {R"({"currentContext":"ctx"})",
       R"({"Endpoints":{"docker":{"Host":"tcp://h:99999999999999999999"}}})",
       "unable to resolve docker endpoint: context \"ctx\": docker host \"tcp://h:99999999999999999999\": invalid port \"99999999999999999999\""},
      {R"({"currentContext":"ctx"})", R"({"Endpoints":{"docker":{"Host":null}}})",
       "unix:///var/run/docker.sock"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string T = tmp.path();
    put(T + "/config.json", c.config);
    if (!c.meta.empty()) put(T + "/contexts/meta/" + kCtxSHA + "/meta.json", c.meta);
    ScopedEnv env({{"DOCKER_HOST", std::nullopt},
                   {"DOCKER_CONTEXT", std::nullopt},
                   {"DOCKER_TLS_VERIFY", std::nullopt},
                   {"DOCKER_TLS", std::nullopt},
                   {"DOCKER_CONFIG", T}});
    std::optional<Result<Endpoint>> ep;
    EXPECT_NO_THROW(ep.emplace(ResolveEndpoint())) << c.config.substr(0, 40) << c.meta.substr(0, 60);
    ASSERT_TRUE(ep.has_value());
    const std::string want = *expand(c.want.c_str(), T);
    const std::string got = ep->ok() ? (*ep)->host : ep->error().message();
    EXPECT_EQ(got, want) << c.config.substr(0, 40) << " " << c.meta.substr(0, 60);
  }
}

// ---------------------------------------------------------------------------
// Client over a scripted transport

HTTPResponse response(int status, std::string body,
                      std::map<std::string, std::string> headers = {}) {
  HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

using Handler =
    std::function<Result<HTTPResponse>(const std::string& method, const std::string& path)>;

class FakeTransport : public Transport {
 public:
  FakeTransport(Handler handler, std::vector<std::string>* log)
      : handler_(std::move(handler)), log_(log) {}
  Result<HTTPResponse> request(const std::string& method, const std::string& path,
                               const std::string& body) override {
    log_->push_back(method + " " + path);
    return handler_(method, path);
  }

 private:
  Handler handler_;
  std::vector<std::string>* log_;
};

// Answers /_ping with API 1.41 and everything else with reply.
Client fakeClient(std::vector<std::string>* log, Handler reply) {
  return Client(std::make_unique<FakeTransport>(
      [reply](const std::string& method, const std::string& path) -> Result<HTTPResponse> {
        if (path == "/_ping") return response(200, "OK", {{"api-version", "1.41"}});
        return reply(method, path);
      },
      log));
}

TEST(Client, NegotiatesAPIVersion) {
  struct Case {
    const char* name;
    Var header;
    int ping_status = 200;
    std::string ping_body = "OK";
    const char* pinned = nullptr;
    const char* want = nullptr;
    const char* want_error = nullptr;
  };
  const Case cases[] = {
      {.name = "older server", .header = "1.41", .want = "1.41"},
      {.name = "newer server capped at ours", .header = "1.50", .want = "1.47"},
      {.name = "compared as numbers: 1.100 > 1.47", .header = "1.100", .want = "1.47"},
      {.name = "missing header means 1.24", .header = std::nullopt, .want = "1.24"},
      {.name = "too old",
       .header = "1.12",
       .want_error = "Docker Engine API version 1.12 is too old; vesk needs 1.24 or later"},
      {.name = "a part too large for an int is not a version",
       .header = "1.4294967337",
       .want_error = "negotiating the Docker Engine API version: the daemon sent \"1.4294967337\""},
      {.name = "signs are not digits",
       .header = "1.+41",
       .want_error = "negotiating the Docker Engine API version: the daemon sent \"1.+41\""},
      {.name = "compared as numbers: 1.9 < 1.24",
       .header = "1.9",
       .want_error = "Docker Engine API version 1.9 is too old; vesk needs 1.24 or later"},
      {.name = "failed ping without a version",
       .header = std::nullopt,
       .ping_status = 500,
       .ping_body = R"({"message":"boom"})",
       .want_error = "Error response from daemon: boom"},
      {.name = "DOCKER_API_VERSION pins without asking",
       .header = "1.41",
       .pinned = "1.30",
       .want = "1.30"},
      {.name = "DOCKER_API_VERSION may start with v",
       .header = "1.41",
       .pinned = "v1.44",
       .want = "1.44"},
      {.name = "malformed DOCKER_API_VERSION",
       .header = "1.41",
       .pinned = "latest",
       .want_error = "invalid DOCKER_API_VERSION \"latest\": want a version like 1.41"},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"DOCKER_API_VERSION", c.pinned ? Var(c.pinned) : std::nullopt}});
    std::vector<std::string> log;
    Client client(std::make_unique<FakeTransport>(
        [&](const std::string&, const std::string&) -> Result<HTTPResponse> {
          std::map<std::string, std::string> headers;
          if (c.header) headers["api-version"] = *c.header;
          return response(c.ping_status, c.ping_body, headers);
        },
        &log));
    auto v = client.APIVersion();
    if (c.want_error) {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error().message(), c.want_error) << c.name;
    } else {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().message();
      EXPECT_EQ(*v, c.want) << c.name;
    }
    EXPECT_EQ(log, c.pinned ? std::vector<std::string>{} : std::vector<std::string>{"GET /_ping"})
        << c.name;
  }
}

TEST(Client, NegotiatesOnceAndPrefixesEveryPath) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  std::vector<std::string> log;
  Client client =
      fakeClient(&log, [](const std::string&, const std::string&) { return response(200, "[]"); });
  ASSERT_TRUE(client.ListContainers({}, Client::Which::Running).ok());
  ASSERT_TRUE(client.Call("POST", "/containers/x/start").ok());
  EXPECT_EQ(log, (std::vector<std::string>{"GET /_ping", "GET /v1.41/containers/json",
                                           "POST /v1.41/containers/x/start"}));
}

TEST(Client, MapsErrorResponses) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  struct Case {
    int status;
    std::string body;
    const char* want_error;  // nullptr: success
  } cases[] = {
      {404, R"({"message":"No such container: x"})",
       "Error response from daemon: No such container: x"},
      {400, "client version 1.11 is too old. Minimum supported API version is 1.12\n",
       "Error response from daemon: client version 1.11 is too old. Minimum supported API version "
       "is 1.12"},
      {409, R"({"error":"conflict"})", R"(Error response from daemon: {"error":"conflict"})"},
      {500, "",
       "request returned status 500 for API route and version /v1.41/containers/x/json, check if "
       "the "
       "server supports the requested API version"},
      {304, "", nullptr},
      {201, R"({"Id":"abc"})", nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Client client = fakeClient(&log, [&](const std::string&, const std::string&) {
      return response(c.status, c.body, {{"content-type", "application/json"}});
    });
    auto r = client.Call("GET", "/containers/x/json");
    if (!c.want_error) {
      ASSERT_TRUE(r.ok()) << c.status << ": " << r.error().message();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.body);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message(), c.want_error) << c.status;
  }

  // A transport failure passes through as it is.
  std::vector<std::string> log;
  Client client =
      fakeClient(&log, [](const std::string&, const std::string&) -> Result<HTTPResponse> {
        return Error(
            "Cannot connect to the Docker daemon at tcp://h:2375. Is the docker daemon running?");
      });
  auto r = client.ListContainers({"a=b"}, Client::Which::All);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Cannot connect to the Docker daemon at tcp://h:2375. Is the docker daemon running?");
}

// Captured from daemon 20.10 (API 1.41), trimmed; the last two elements have
// the Health object of API 1.52.
constexpr const char* kContainersFixture = R"json([
{"Id":"760ebc4c35e2d8f1bc9f79fcbe5b3336f7a3192d3fa2b8df6476288604131374","Names":["/vskfx-job-1"],"Image":"vesk-test/busybox:1","Command":"true","Created":1797336257,"Labels":{"com.docker.compose.project":"vskfx","com.docker.compose.service":"job","empty":"","vesk.fixture":"cap"},"State":"exited","Status":"Exited (0) 4 seconds ago","HostConfig":{"NetworkMode":"default"},"NetworkSettings":{"Networks":{"bridge":{"NetworkID":"ce5d4abfbdeb","IPAddress":"","Gateway":""}}}},
{"Id":"34954d560a6136165ad15224469667bcf8c1001d7afeae9eaaca22d490c43dc7","Names":["/vskfx-slow-1"],"Image":"vesk-test/busybox:1","Command":"sleep 300","Created":1797336256,"Labels":{"com.docker.compose.project":"vskfx","com.docker.compose.service":"slow","vesk.fixture":"cap"},"State":"running","Status":"Up 5 seconds (health: starting)","HostConfig":{"NetworkMode":"default"},"NetworkSettings":{"Networks":{"bridge":{"NetworkID":"ce5d4abfbdeb","IPAddress":"172.17.0.5","Gateway":"172.17.0.1"}}}},
{"Id":"0451167cde04f80d5e5c0114081e1fd218fd5bcac305f7a8bc8bd4d25980ae5e","Names":["/vskfx-bad-1"],"Image":"vesk-test/busybox:1","Command":"sleep 300","Created":1797336255,"Labels":{"com.docker.compose.project":"vskfx","com.docker.compose.service":"bad","vesk.fixture":"cap"},"State":"running","Status":"Up 6 seconds (unhealthy)","HostConfig":{"NetworkMode":"default"},"NetworkSettings":{"Networks":{"bridge":{"NetworkID":"ce5d4abfbdeb","IPAddress":"172.17.0.4","Gateway":"172.17.0.1"}}}},
{"Id":"6cc435de1130ce2f60e66a071604e12762ee68a7fbf1da50c9baa6417d1b3542","Names":["/vskfx-web-1"],"Image":"vesk-test/busybox:1","Command":"sleep 300","Created":1797336253,"Labels":{"com.docker.compose.project":"vskfx","com.docker.compose.service":"web","vesk.fixture":"cap"},"State":"running","Status":"Up 7 seconds (healthy)","Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},{"PrivatePort":9000,"Type":"tcp"}],"HostConfig":{"NetworkMode":"vskfx-back"},"NetworkSettings":{"Networks":{"bridge":{"NetworkID":"ce5d4abfbdeb","IPAddress":"172.17.0.3","Gateway":"172.17.0.1"},"vskfx-back":{"NetworkID":"27add1613c69","IPAddress":"172.18.0.2","Gateway":"172.18.0.1"}}}},
{"Id":"9f1e","Names":["/vskfx-new-1"],"Labels":null,"State":"running","Status":"Up 2 minutes (healthy)","Health":{"Status":"unhealthy","FailingStreak":3},"NetworkSettings":{"Networks":{"zeta":{},"alpha":{}}}},
{"Id":"9f1f","Names":["/vskfx-plain-1"],"Labels":{},"State":"running","Status":"Up 2 minutes","Health":{"Status":"none","FailingStreak":0},"NetworkSettings":{"Networks":null}}
])json";

TEST(Client, ParsesContainerListing) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  std::vector<std::string> log;
  Client client = fakeClient(&log, [](const std::string&, const std::string&) {
    return response(200, kContainersFixture);
  });
  auto got = client.ListContainers({"vesk.fixture=cap"}, Client::Which::All);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto compose = [](const char* service) {
    return std::map<std::string, std::string>{{"com.docker.compose.project", "vskfx"},
                                              {"com.docker.compose.service", service},
                                              {"vesk.fixture", "cap"}};
  };
  auto job_labels = compose("job");
  job_labels["empty"] = "";
  const std::vector<Container> want = {
      {"760ebc4c35e2d8f1bc9f79fcbe5b3336f7a3192d3fa2b8df6476288604131374",
       "vskfx-job-1",
       "exited",
       "",
       job_labels,
       {"bridge"}},
      {"34954d560a6136165ad15224469667bcf8c1001d7afeae9eaaca22d490c43dc7",
       "vskfx-slow-1",
       "running",
       "starting",
       compose("slow"),
       {"bridge"}},
      {"0451167cde04f80d5e5c0114081e1fd218fd5bcac305f7a8bc8bd4d25980ae5e",
       "vskfx-bad-1",
       "running",
       "unhealthy",
       compose("bad"),
       {"bridge"}},
      {"6cc435de1130ce2f60e66a071604e12762ee68a7fbf1da50c9baa6417d1b3542",
       "vskfx-web-1",
       "running",
       "healthy",
       compose("web"),
       {"bridge", "vskfx-back"},
       {{"0.0.0.0", 80, 8080, "tcp"}, {"", 9000, 0, "tcp"}}},
      // The Health object wins over the text.
      {"9f1e", "vskfx-new-1", "running", "unhealthy", {}, {"alpha", "zeta"}},
      {"9f1f", "vskfx-plain-1", "running", "", {}, {}},
  };
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*got)[i], want[i]) << i;
}

// Not every engine marks the listing's text with the health: a running
// container whose listing says nothing is asked for its own record.
TEST(Client, HealthFromTheContainersRecordWhereTheListingIsSilent) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  struct Case {
    const char* name;
    std::string listed;  // the container's listing fields after its Id
    std::string record;  // its record; empty: 404
    std::string want_health;
    bool inspected;
  } cases[] = {
      {"Health object", R"("State":"running","Status":"Up 1 second","Health":{"Status":"starting"})", "", "starting",
       false},
      {"marker in the text", R"j("State":"running","Status":"Up 1 second (unhealthy)")j", "", "unhealthy", false},
      {"silent listing, starting in the record", R"("State":"running","Status":"Up 11 seconds")",
       R"({"State":{"Status":"running","Health":{"Status":"starting","FailingStreak":0}}})", "starting", true},
      {"silent listing, unhealthy in the record", R"("State":"running","Status":"Up 2 minutes")",
       R"({"State":{"Health":{"Status":"unhealthy"}}})", "unhealthy", true},
      {"no health check", R"("State":"running","Status":"Up 2 minutes")", R"({"State":{"Status":"running"}})", "",
       true},
      {"gone since the listing", R"("State":"running","Status":"Up 2 minutes")", "", "", true},
      {"stopped", R"j("State":"exited","Status":"Exited (0) 1 minute ago")j", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    Client client = fakeClient(&log, [&](const std::string&, const std::string& path) {
      if (path.starts_with("/v1.41/containers/json")) return response(200, R"([{"Id":"c1",)" + c.listed + "}]");
      if (path == "/v1.41/containers/c1/json" && !c.record.empty()) return response(200, c.record);
      return response(404, R"({"message":"No such container: c1"})");
    });
    auto got = client.ListContainers({}, Client::Which::All, Client::HealthFrom::Record);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].health, c.want_health);
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET /v1.41/containers/c1/json"), c.inspected ? 1 : 0);

    // Asked for the listing alone, it is the listing alone.
    log.clear();
    ASSERT_TRUE(client.ListContainers({}, Client::Which::All).ok());
    EXPECT_EQ(log.size(), 1u);
  }
}

// Whatever the engine sends becomes a listing or an error, never an
// exception or a crash.
TEST(Client, TurnsHostileListingsIntoErrorsOrValues) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string body;
    const char* want_error;  // nullptr: a listing of one container
  } cases[] = {
      {"not json",
       "decoding container list: parse error at line 1, column 2: syntax error while parsing "
       "value - invalid literal"},
      {R"({"Id":"x"})", "decoding container list: expected a JSON array"},
      {"[1]", "decoding container list: expected a JSON object"},
      {deep, "decoding container list: expected a JSON object"},
      {R"([{"Id":5}])", "decoding container list: Id: expected a string"},
      {R"([{"Id":"x","Created":1e999}])", "decoding container list: number overflow"},
      {R"([{"Names":"x"}])", "decoding container list: Names: expected an array"},
      {R"([{"Names":[5]}])", "decoding container list: Names: expected strings"},
      {R"([{"State":["running"]}])", "decoding container list: State: expected a string"},
      {R"([{"Status":{"a":1}}])", "decoding container list: Status: expected a string"},
      {R"([{"Health":{"Status":7}}])", "decoding container list: Status: expected a string"},
      {R"j([{"Health":"healthy","Status":"Up (healthy)"}])j", nullptr},
      {R"([{"Labels":{"a":1}}])", "decoding container list: Labels: expected string values"},
      {R"([{"Labels":["a=b"]}])", "decoding container list: Labels: expected an object"},
      {R"([{"NetworkSettings":"bridge"}])",
       "decoding container list: NetworkSettings: expected an object"},
      {R"([{"NetworkSettings":{"Networks":["vesk"]}}])",
       "decoding container list: Networks: expected an object"},
      {R"([{"Ports":{"80/tcp":[]}}])", "decoding container list: Ports: expected an array"},
      {R"([{"Ports":[80]}])", "decoding container list: Ports: expected objects"},
      {R"([{"Ports":[{"PublicPort":"80"}]}])", "decoding container list: PublicPort: expected an integer"},
      {R"([{"Ports":[{"PrivatePort":4294967376}]}])", "decoding container list: PrivatePort: out of range"},
      {R"([{"Ports":[{"IP":null,"PublicPort":null}]}])", nullptr},
      {R"([{"Id":"\ud800"}])",
       "decoding container list: parse error at line 1, column 15: syntax error while parsing "
       "value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"([{"Id":null,"Names":null,"Labels":null,"NetworkSettings":null,"Created":-1e308}])",
       nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Client client = fakeClient(
        &log, [&](const std::string&, const std::string&) { return response(200, c.body); });
    std::optional<Result<std::vector<Container>>> got;
    EXPECT_NO_THROW(got.emplace(client.ListContainers({}, Client::Which::All)))
        << c.body.substr(0, 60);
    ASSERT_TRUE(got.has_value());
    if (c.want_error) {
      ASSERT_FALSE(got->ok()) << c.body.substr(0, 60);
      EXPECT_EQ(got->error().message(), c.want_error) << c.body.substr(0, 60);
    } else {
      ASSERT_TRUE(got->ok()) << c.body << ": " << got->error().message();
      EXPECT_EQ((*got)->size(), 1u);
    }
  }

  // Error answers of any shape still read as the daemon's message.
  for (const std::string& body :
       std::vector<std::string>{R"({"message":5})", R"({"message":{"a":[1]}})", "[", deep}) {
    std::vector<std::string> log;
    Client client = fakeClient(
        &log, [&](const std::string&, const std::string&) { return response(500, body); });
    auto r = client.Call("GET", "/containers/x/json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Error response from daemon: " + body);
  }
}

// ---------------------------------------------------------------------------
// The engine transport against a tiny HTTP/1.1 server on a unix socket

struct SeenRequest {
  std::string method, target, content_type, body;
};

// Reads up to the end of a request's headers; false when the peer left.
bool readRequestHead(int fd, std::string& in) {
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Writes all of data unless the peer leaves or the server stops.
bool writeAll(int fd, int wake, std::string_view data) {
  while (!data.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return false;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits until the peer closes or the server stops.
void waitForHangUp(int fd, int wake) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents || ::read(fd, buf, sizeof buf) <= 0) return;
  }
}

class TinyHTTPServer {
 public:
  using Reply = std::function<std::string(const SeenRequest&)>;
  // Owns the whole connection: the accepted socket and a descriptor that
  // turns readable when the server stops.
  using Converse = std::function<void(int conn, int wake)>;

  TinyHTTPServer(const std::string& socket_path, Reply reply)
      : TinyHTTPServer(socket_path, std::move(reply), nullptr) {}
  TinyHTTPServer(const std::string& socket_path, Converse converse)
      : TinyHTTPServer(socket_path, nullptr, std::move(converse)) {}

 private:
  TinyHTTPServer(const std::string& socket_path, Reply reply, Converse converse)
      : reply_(std::move(reply)), converse_(std::move(converse)) {
    // Peers that hang up must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (!listen_.valid() ||
        ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 8) != 0) {
      ADD_FAILURE() << "listening on " << socket_path << ": " << std::strerror(errno);
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    wake_read_.reset(fds[0]);
    wake_write_.reset(fds[1]);
    thread_ = std::thread([this] { serve(); });
  }

 public:
  ~TinyHTTPServer() {
    if (thread_.joinable()) {
      (void)::write(wake_write_.get(), "x", 1);
      thread_.join();
    }
  }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  static std::string respond(int status, const std::string& reason, const std::string& body,
                             const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra_headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      fs::Fd conn(::accept(listen_.get(), nullptr, nullptr));
      if (!conn.valid()) continue;
      if (converse_) {
        converse_(conn.get(), wake_read_.get());
      } else {
        handle(conn.get());
      }
    }
  }

  void handle(int fd) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, head_end);
    std::string line = head.substr(0, head.find("\r\n"));
    req.method = line.substr(0, line.find(' '));
    req.target = line.substr(req.method.size() + 1, line.rfind(' ') - req.method.size() - 1);
    size_t length = 0;
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
      std::string h = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
      std::string lower = h;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("content-length:", 0) == 0) length = std::stoul(h.substr(15));
      if (lower.rfind("content-type:", 0) == 0)
        req.content_type = h.substr(h.find_first_not_of(' ', 13));
    }
    req.body = in.substr(head_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(req);
    }
    std::string out = reply_(req);
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Reply reply_;
  Converse converse_;
  fs::Fd listen_, wake_read_, wake_write_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

TEST(EngineTransport, TalksHTTPOverAUnixSocket) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  TempDir tmp;
  const std::string sock = tmp / "engine.sock";
  const std::string filtered =
      "/v1.41/containers/"
      "json?all=1&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%3Dvesk%22%2C"
      "%22com.docker.compose.service%3Ddb%22%5D%7D";
  TinyHTTPServer server(sock, [&](const SeenRequest& req) {
    if (req.target == "/_ping") {
      return TinyHTTPServer::respond(200, "OK", "OK",
                                     "Api-Version: 1.41\r\nX-Twice: a\r\nX-Twice: b\r\n");
    }
    if (req.target == filtered) {
      return TinyHTTPServer::respond(
          200, "OK",
          R"json([{"Id":"abc","Names":["/vesk-db-1"],"State":"running","Status":"Up 1 hour (healthy)",)json"
          R"json("Labels":{"com.docker.compose.service":"db"},"NetworkSettings":{"Networks":{"vesk":{}}}}])json");
    }
    if (req.target == "/v1.41/containers/abc/exec")
      return TinyHTTPServer::respond(201, "Created", R"({"Id":"e1"})");
    return TinyHTTPServer::respond(404, "Not Found", R"({"message":"No such container: nosuch"})");
  });

  Endpoint ep;
  ep.host = "unix://" + sock;
  auto transport = NewTransport(ep);
  ASSERT_TRUE(transport.ok()) << transport.error().message();

  auto ping = (*transport)->request("GET", "/_ping", "");
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  EXPECT_EQ(ping->status, 200);
  EXPECT_EQ(ping->body, "OK");
  EXPECT_EQ(ping->headers["api-version"], "1.41");
  EXPECT_EQ(ping->headers["x-twice"], "a, b");

  Client client(std::move(*transport));
  auto got = client.ListContainers(
      {"com.docker.compose.project=vesk", "com.docker.compose.service=db"}, Client::Which::All);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Container{"abc",
                                  "vesk-db-1",
                                  "running",
                                  "healthy",
                                  {{"com.docker.compose.service", "db"}},
                                  {"vesk"}}));

  auto created = client.Call("POST", "/containers/abc/exec", R"({"Cmd":["true"]})");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->status, 201);

  auto missing = client.Call("GET", "/containers/nosuch/json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Error response from daemon: No such container: nosuch");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "GET " + filtered);
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].content_type, "application/json");
  EXPECT_EQ(seen[3].body, R"({"Cmd":["true"]})");
  EXPECT_EQ(seen[4].target, "/v1.41/containers/nosuch/json");
}

TEST(EngineTransport, BoundsEveryRequest) {
  using namespace std::chrono_literals;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    TinyHTTPServer::Converse converse;
    const char* want_error;  // "$S" stands for the socket
  } cases[] = {
      {"a wedged engine",
       [](int fd, int wake) {
         std::string in;
         if (readRequestHead(fd, in)) waitForHangUp(fd, wake);
       },
       "engine request GET /v1.41/containers/json at unix://$S timed out after 300ms"},
      {"an answer that stalls half-way",
       [&](int fd, int wake) {
         std::string in;
         if (!readRequestHead(fd, in)) return;
         if (writeAll(fd, wake, ok_head + "Content-Length: 100\r\n\r\n[{\"Id\":")) {
           waitForHangUp(fd, wake);
         }
       },
       "engine request GET /v1.41/containers/json at unix://$S timed out after 300ms"},
      {"an endless body",
       [&](int fd, int wake) {
         std::string in;
         if (!readRequestHead(fd, in) || !writeAll(fd, wake, ok_head + "\r\n[")) return;
         const std::string chunk(1 << 16, ' ');
         while (writeAll(fd, wake, chunk)) {
         }
       },
       "engine request GET /v1.41/containers/json at unix://$S: answer larger than 1 MiB"},
      {"an endless body of a declared length, its start sent with the header",
       [&](int fd, int wake) {
         std::string in;
         const std::string chunk(1 << 16, ' ');
         if (!readRequestHead(fd, in) || !writeAll(fd, wake, ok_head + "Content-Length: 100000000\r\n\r\n" + chunk))
           return;
         while (writeAll(fd, wake, chunk)) {
         }
       },
       "engine request GET /v1.41/containers/json at unix://$S: answer larger than 1 MiB"},
      {"endless headers",
       [](int fd, int wake) {
         std::string in;
         if (!readRequestHead(fd, in) || !writeAll(fd, wake, "HTTP/1.1 200 OK\r\n")) return;
         const std::string lines = [] {
           std::string l;
           for (int i = 0; i < 1000; ++i) l += "X-Pad: " + std::string(50, 'x') + "\r\n";
           return l;
         }();
         while (writeAll(fd, wake, lines)) {
         }
       },
       "engine request GET /v1.41/containers/json at unix://$S: answer headers larger than 256 "
       "KiB"},
  };
  for (auto& c : cases) {
    TempDir tmp;
    const std::string sock = tmp / "engine.sock";
    TinyHTTPServer server(sock, c.converse);
    Endpoint ep;
    ep.host = "unix://" + sock;
    RequestLimits limits;
    limits.max_answer = size_t{1} << 20;
    // The size cases get a long limit, so a missing cap shows as a slow test
    // or a memory blow-up rather than as a time-out.
    limits.total = std::string(c.name).find("endless") != std::string::npos ? 60s : 300ms;
    auto transport = NewTransport(ep, limits);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    const auto start = std::chrono::steady_clock::now();
    auto r = (*transport)->request("GET", "/v1.41/containers/json", "");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.want_error;
    want.replace(want.find("$S"), 2, sock);
    EXPECT_EQ(r.error().message(), want) << c.name;
    EXPECT_LT(took, 10s) << c.name;
  }
}

// An answer can end by its length, its last chunk or the end of the
// connection; one cut short or not HTTP at all is an error, not a body.
TEST(EngineTransport, ReadsEveryWayAnAnswerEnds) {
  struct Case {
    const char* name;
    std::string answer;
    const char* want;  // the body, or "error: " and the message after "at unix://$S"
  } cases[] = {
      {"by length, with the next answer's bytes behind it",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]HTTP/1.1 200 OK\r\n", "[]"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[{}\r\n1\r\n]\r\n0\r\n\r\n", "[{}]"},
      {"at the end of the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[1,2]", "[1,2]"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1",
       "error: : connection closed before the end of the answer"},
      {"nothing at all", "", "error: : connection closed before the end of the answer"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "error: : malformed answer: bad version"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string sock = tmp / "engine.sock";
    TinyHTTPServer server(sock, [&](int fd, int wake) {
      std::string in;
      if (readRequestHead(fd, in)) writeAll(fd, wake, c.answer);
    });
    Endpoint ep;
    ep.host = "unix://" + sock;
    auto transport = NewTransport(ep);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    auto r = (*transport)->request("GET", "/_ping", "");
    const std::string want = c.want;
    if (want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->status << " " << r->body;
      EXPECT_EQ(r.error().message(), "engine request GET /_ping at unix://" + sock + want.substr(7)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, want) << c.name;
    }
  }
}

// Interim answers come before the real one: a client that takes
// "100 Continue" for the answer reports an empty success.
TEST(EngineTransport, SkipsInterimAnswers) {
  const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n[{}]";
  struct Case {
    const char* name;
    std::string interim;
  } cases[] = {
      {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"two, one with headers", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string sock = tmp / "engine.sock";
    TinyHTTPServer server(sock, [&](int fd, int wake) {
      std::string in;
      if (readRequestHead(fd, in)) writeAll(fd, wake, c.interim + final_answer);
    });
    Endpoint ep;
    ep.host = "unix://" + sock;
    auto transport = NewTransport(ep);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    auto r = (*transport)->request("POST", "/v1.41/containers/create", "{}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "[{}]");
    EXPECT_EQ(r->headers.count("link"), 0u) << "headers of an interim answer are not the answer's";

    // A connection taken over: 101 after the interim answers is the real one.
    TinyHTTPServer upgrading(tmp / "upgrade.sock", [&](int fd, int wake) {
      std::string in;
      if (readRequestHead(fd, in) &&
          writeAll(fd, wake, c.interim + "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nhi"))
        waitForHangUp(fd, wake);
    });
    ep.host = "unix://" + (tmp / "upgrade.sock");
    auto up = NewTransport(ep);
    ASSERT_TRUE(up.ok());
    auto h = (*up)->hijack("POST", "/v1.41/exec/e1/start", "{}");
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->response.status, 101);
    ASSERT_TRUE(h->stream);
    char buf[8];
    auto n = h->stream->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n);
    EXPECT_EQ(std::string(buf, **n), "hi");
  }
}

// Requests share one connection while the engine keeps it; one the engine
// has closed in between is replaced without failing the request.
TEST(EngineTransport, KeepsOneConnectionAlive) {
  enum class Engine { Keeps, ClosesAfterAnswer, DropsTheNextRequest };
  struct Case {
    const char* name;
    Engine engine;
    int want_connections;
  } cases[] = {
      {"kept", Engine::Keeps, 1},
      // Closed between two requests, without a word: seen before sending.
      {"closed after each answer", Engine::ClosesAfterAnswer, 3},
      // Closed as the next request arrives: sent again over a new one.
      {"the next request dropped", Engine::DropsTheNextRequest, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string sock = tmp / "engine.sock";
    std::atomic<int> connections{0};
    TinyHTTPServer server(sock, [&](int fd, int wake) {
      ++connections;
      std::string in;
      for (int answered = 0; readRequestHead(fd, in); ++answered) {
        if (answered == 1 && c.engine == Engine::DropsTheNextRequest) return;
        in.erase(0, in.find("\r\n\r\n") + 4);
        if (!writeAll(fd, wake, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")) return;
        if (c.engine == Engine::ClosesAfterAnswer) return;
      }
    });
    Endpoint ep;
    ep.host = "unix://" + sock;
    auto transport = NewTransport(ep);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    for (const char* method : {"GET", "POST", "GET"}) {
      auto r = (*transport)->request(method, "/_ping", "");
      ASSERT_TRUE(r.ok()) << method << ": " << r.error().message();
      EXPECT_EQ(r->body, "OK");
      // Time for a closing engine to close before the next request.
      if (c.engine == Engine::ClosesAfterAnswer) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(connections.load(), c.want_connections);
  }
}

// ---------------------------------------------------------------------------
// Exec sessions

std::string frame(unsigned char type, const std::string& payload) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + payload;
}

struct Collected {
  std::string out, err;
  OutputSink sink() {
    return [this](Channel ch, std::string_view data) {
      (ch == Channel::Stdout ? out : err).append(data);
      return Status::Ok();
    };
  }
};

TEST(FrameDecoder, SplitsFramesCutAnywhere) {
  const std::string big(70000, 'x');
  const std::string stream = frame(1, "out1\n") + frame(2, "err\n") + frame(1, "") +
                             frame(0, "in-as-out") + frame(3, "engine error\r\n") + frame(1, big);
  const std::string want_out = "out1\nin-as-out" + big, want_err = "err\nengine error\r\n";
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, size_t{4096}, stream.size()}) {
    FrameDecoder d;
    Collected got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      ASSERT_TRUE(d.feed(std::string_view(stream).substr(off, chunk), got.sink()).ok()) << chunk;
    }
    EXPECT_TRUE(d.between_frames()) << chunk;
    EXPECT_EQ(got.out, want_out) << chunk;
    EXPECT_EQ(got.err, want_err) << chunk;
  }

  FrameDecoder cut;
  Collected got;
  ASSERT_TRUE(cut.feed(frame(1, "abcdef").substr(0, 10), got.sink()).ok());
  EXPECT_FALSE(cut.between_frames());
  EXPECT_EQ(got.out, "ab");

  FrameDecoder bad;
  auto st = bad.feed(frame(7, "x"), got.sink());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exec stream: unknown frame type 7");
}

TEST(Client, DecodesExecAnswers) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  struct Case {
    std::string body;
    const char* want;  // "running", "exit N", or the whole error
  } cases[] = {
      {R"({"Running":false,"ExitCode":3,"Pid":1})", "exit 3"},
      {R"({"Running":false,"ExitCode":-1})", "exit -1"},
      {R"({"Running":true,"ExitCode":null})", "running"},
      {R"({"Running":false,"ExitCode":1e300})", "decoding exec state: ExitCode: expected an integer"},
      {R"({"Running":false,"ExitCode":4294967297})", "decoding exec state: ExitCode: out of range"},
      {R"({"Running":false,"ExitCode":-4294967297})", "decoding exec state: ExitCode: out of range"},
      {R"({"Running":false,"ExitCode":18446744073709551615})",
       "decoding exec state: ExitCode: out of range"},
      {R"({"Running":false,"ExitCode":"0"})", "decoding exec state: ExitCode: expected an integer"},
      {R"({"Running":"no","ExitCode":0})",
       "decoding exec state: Running: expected true or false"},
      {R"([0])", "decoding exec state: expected a JSON object"},
      {"", "decoding exec state: parse error at line 1, column 1: syntax error while parsing value "
           "- unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> log;
    Client client = fakeClient(
        &log, [&](const std::string&, const std::string&) { return response(200, c.body); });
    std::optional<Result<ExecState>> st;
    EXPECT_NO_THROW(st.emplace(client.InspectExec("e1"))) << c.body;
    ASSERT_TRUE(st.has_value());
    std::string got = !st->ok()           ? st->error().message()
                      : (*st)->running    ? "running"
                      : (*st)->exit_code ? "exit " + std::to_string(*(*st)->exit_code)
                                          : "no code";
    EXPECT_EQ(got, c.want) << c.body;
  }

  // Creation sends the settings and reads the id; a missing id is an error.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"Id":"b44f"})", "b44f"},
           {R"({"Id":""})", "decoding exec instance: no Id"},
           {R"({"Id":7})", "decoding exec instance: Id: expected a string"}}) {
    std::vector<std::string> log;
    std::string sent;
    const std::string answer = body;  // lambdas cannot capture structured bindings before clang 16
    Client client(std::make_unique<FakeTransport>(
        [&](const std::string&, const std::string& path) -> Result<HTTPResponse> {
          if (path == "/_ping") return response(200, "OK", {{"api-version", "1.41"}});
          return response(201, answer);
        },
        &log));
    ExecConfig config{{"psql", "db name"}, Terminal::On, Input::Attached};
    auto id = client.CreateExec("c1", config);
    EXPECT_EQ(id.ok() ? *id : id.error().message(), want);
    EXPECT_EQ(log.back(), "POST /v1.41/containers/c1/exec");
  }

  ExecConfig bad{{std::string("psql\xff")}};
  std::vector<std::string> log;
  Client client = fakeClient(&log, [](const std::string&, const std::string&) {
    return response(201, R"({"Id":"x"})");
  });
  auto id = client.CreateExec("c1", bad);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "exec command is not valid UTF-8");
}

// Reads a request's head and its body by Content-Length.
SeenRequest readRequest(int fd) {
  std::string in;
  SeenRequest req;
  if (!readRequestHead(fd, in)) return req;
  size_t head_end = in.find("\r\n\r\n");
  std::string head = in.substr(0, head_end);
  req.method = head.substr(0, head.find(' '));
  req.target = head.substr(req.method.size() + 1, head.find(' ', req.method.size() + 1) - req.method.size() - 1);
  req.content_type = head + "\r\n";  // the whole head, for header checks
  size_t length = 0;
  if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
  req.body = in.substr(head_end + 4);
  char buf[4096];
  while (req.body.size() < length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return req;
}

// Reads until the peer half-closes (or, with stop, until that byte).
std::string readUntilEnd(int fd, int stop = -1) {
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1) {
    got += c;
    if (c == stop) break;
  }
  return got;
}

// An engine that answers /_ping and takes exec starts over, as the daemon does.
void engineConverse(int fd, int wake, std::vector<SeenRequest>* starts) {
  SeenRequest req = readRequest(fd);
  if (req.target == "/_ping") {
    writeAll(fd, wake, TinyHTTPServer::respond(200, "OK", "OK", "Api-Version: 1.41\r\n"));
    return;
  }
  starts->push_back(req);
  if (req.target == "/v1.41/exec/gone/start") {
    writeAll(fd, wake, TinyHTTPServer::respond(404, "Not Found", R"({"message":"No such exec instance: gone"})"));
    return;
  }
  const std::string upgraded =
      "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
      "Connection: Upgrade\r\nUpgrade: tcp\r\n\r\n";
  if (req.body == R"({"Detach":false,"Tty":false})") {
    // Output already behind the headers, then the input echoed on stderr
    // once it has ended, with a frame header cut across writes.
    writeAll(fd, wake, upgraded + frame(1, "hel"));
    std::string input = readUntilEnd(fd);
    std::string rest = frame(1, "lo\n") + frame(2, "got " + input);
    writeAll(fd, wake, rest.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeAll(fd, wake, rest.substr(3));
  } else {
    writeAll(fd, wake, upgraded + "raw ");
    std::string input = readUntilEnd(fd, '\x04');
    writeAll(fd, wake, "echo " + input);
  }
}

TEST(ExecSession, CopiesBothWaysOverATakenOverConnection) {
  ScopedEnv env({{"DOCKER_API_VERSION", std::nullopt}});
  TempDir tmp;
  const std::string sock = tmp / "engine.sock";
  std::vector<SeenRequest> starts;
  TinyHTTPServer server(sock, [&](int fd, int wake) { engineConverse(fd, wake, &starts); });
  Endpoint ep;
  ep.host = "unix://" + sock;
  auto transport = NewTransport(ep);
  ASSERT_TRUE(transport.ok());
  Client client(std::move(*transport));

  for (Terminal terminal : {Terminal::Off, Terminal::On}) {
    int in[2], wake[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(wake), 0);
    fs::Fd in_read(in[0]), wake_read(wake[0]), wake_write(wake[1]);
    ASSERT_EQ(::write(in[1], "ping\n", 5), 5);
    ::close(in[1]);  // the input ends after one line
    ASSERT_EQ(::write(wake_write.get(), "w", 1), 1);

    auto stream = client.StartExec("e1", terminal);
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    Collected got;
    int wakes = 0;
    SessionIO io{in_read.get(), got.sink(), wake_read.get(), [&] {
                   char c;
                   wakes += static_cast<int>(::read(wake_read.get(), &c, 1));
                 }};
    auto st = Pump(**stream, terminal, io);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(wakes, 1);
    if (terminal == Terminal::Off) {
      EXPECT_EQ(got.out, "hello\n");
      EXPECT_EQ(got.err, "got ping\n");
    } else {
      // Raw bytes, and the end of input arrives as the terminal's EOF.
      EXPECT_EQ(got.out, "raw echo ping\n\x04");
      EXPECT_EQ(got.err, "");
    }
  }
  // An input that is not even open ends at once. (Closed after the
  // stream opened, so the stream cannot take its number.)
  auto stream = client.StartExec("e1", Terminal::Off);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  int gone[2];
  ASSERT_EQ(::pipe(gone), 0);
  ::close(gone[0]);
  ::close(gone[1]);
  Collected got;
  SessionIO io;
  io.input = gone[0];
  io.output = got.sink();
  ASSERT_TRUE(Pump(**stream, Terminal::Off, io).ok());
  EXPECT_EQ(got.out + got.err, "hello\ngot ");

  ASSERT_EQ(starts.size(), 3u);
  for (const auto& req : starts) {
    EXPECT_EQ(req.method + " " + req.target, "POST /v1.41/exec/e1/start");
    for (const char* h : {"\r\nConnection: Upgrade\r\n", "\r\nUpgrade: tcp\r\n",
                          "\r\nContent-Type: application/json\r\n"}) {
      EXPECT_NE(req.content_type.find(h), std::string::npos) << h;
    }
  }
  EXPECT_EQ(starts[1].body, R"({"Detach":false,"Tty":true})");

  auto refused = client.StartExec("gone", Terminal::Off);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Error response from daemon: No such exec instance: gone");
}

TEST(ExecSession, AWedgedEngineFailsTheStartInTime) {
  using namespace std::chrono_literals;
  TempDir tmp;
  const std::string sock = tmp / "engine.sock";
  TinyHTTPServer server(sock, [](int fd, int wake) {
    std::string in;
    if (readRequestHead(fd, in)) waitForHangUp(fd, wake);
  });
  Endpoint ep;
  ep.host = "unix://" + sock;
  RequestLimits limits;
  limits.total = 300ms;
  auto transport = NewTransport(ep, limits);
  ASSERT_TRUE(transport.ok());
  auto h = (*transport)->hijack("POST", "/v1.41/exec/e1/start", "{}");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(),
            "engine request POST /v1.41/exec/e1/start at unix://" + sock + " timed out after 300ms");
}

// A TCP port on loopback that nothing listens on (bound, then released).
int closedPort() {
  fs::Fd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

TEST(EngineTransport, ReportsAnUnreachableDaemonLikeTheDockerClient) {
  TempDir tmp;
  int port = closedPort();
  ASSERT_NE(port, 0);
  for (std::string host :
       {"unix://" + tmp / "absent.sock", "tcp://127.0.0.1:" + std::to_string(port)}) {
    Endpoint ep;
    ep.host = host;
    auto transport = NewTransport(ep);
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    auto r = (*transport)->request("GET", "/_ping", "");
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.error().message(),
              "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  }
}

// ---------------------------------------------------------------------------
// A real engine, when one answers

TEST(LiveEngine, ListsContainers) {
  auto client = NewClient();
  if (!client.ok()) {
    GTEST_SKIP() << "\n\n*** NO DOCKER ENGINE: " << client.error().message()
                 << " -- skipping the live listing test ***\n";
  }
  auto version = (*client)->APIVersion();
  if (!version.ok()) {
    GTEST_SKIP() << "\n\n*** NO DOCKER ENGINE: " << version.error().message()
                 << " -- skipping the live listing test ***\n";
  }
  auto all = (*client)->ListContainers({}, Client::Which::All);
  ASSERT_TRUE(all.ok()) << all.error().message();
  const std::set<std::string> states = {"created", "running",  "paused", "restarting",
                                        "exited",  "removing", "dead"};
  for (const auto& c : *all) {
    EXPECT_EQ(c.id.size(), 64u) << c.id;
    EXPECT_FALSE(c.name.empty() || c.name.front() == '/') << c.name;
    EXPECT_TRUE(states.count(c.state)) << c.name << ": " << c.state;
  }

  auto none = (*client)->ListContainers({"vesk.unit-test.absent-label"}, Client::Which::All);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Filtering by a label a container carries finds it.
  for (const auto& c : *all) {
    if (c.labels.empty()) continue;
    const auto& [key, value] = *c.labels.begin();
    auto some = (*client)->ListContainers({key + "=" + value}, Client::Which::All);
    ASSERT_TRUE(some.ok()) << some.error().message();
    EXPECT_TRUE(
        std::any_of(some->begin(), some->end(), [&](const Container& x) { return x.id == c.id; }))
        << key << "=" << value;
    break;
  }
}

}  // namespace
}  // namespace vesk::docker
