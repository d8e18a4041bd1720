#pragma once
// The store endpoint of tests/storeendpoint (Go, built from the object
// store's own client libraries), started once per test process on a free
// loopback port and stopped when the process ends. It judges every request
// with those libraries and records what it received. Tests skip when it
// was not built (no Go or no libraries), unless VESK_OBJECTSTORE_TESTS=1
// (set by the test script after installing them) demands that they run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/http.h"
#include "harness/wait.h"
#include "support/json_out.h"

namespace vesk::testing {

class ObjectStore {
 public:
  static constexpr const char* kRootUser = "vesk";
  static constexpr const char* kRootPassword = "keltomar";

  std::string endpoint;  // host:port
  std::string problem;   // why it is not running

  // The running endpoint, or one with problem set.
  static ObjectStore& get() {
    static ObjectStore store;
    return store;
  }
  bool running() const { return pid_ > 0 && problem.empty(); }
  static bool required() {
    const char* v = std::getenv("VESK_OBJECTSTORE_TESTS");
    return v && std::string(v) == "1";
  }

  // The unsigned test routes: reset, flags, seed, state, objects, log,
  // encrypt, decrypt.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer call(const std::string& what, const std::string& query = "", const std::string& body = "") {
    auto t = http::NewTransport();
    if (!t) return {0, t.error().message()};
    http::Request req{"POST", "http://" + endpoint + "/__test/" + what + (query.empty() ? "" : "?" + query), {}, body};
    auto resp = (*t)->send(req);
    if (!resp) return {0, resp.error().message()};
    return {resp->status, resp->body};
  }
  std::string control(const std::string& what, const std::string& query = "", const std::string& body = "") {
    return call(what, query, body).body;
  }
  json::Value controlJSON(const std::string& what, const std::string& query = "") {
    json::Value v;
    std::string err;
    json::parse(control(what, query), v, err);
    return v;
  }
  // Users, policies and mappings.
  json::Value state() { return controlJSON("state"); }
  // The signed requests received since the last reset, oldest first.
  json::Value log() { return controlJSON("log"); }
  json::Value objects(const std::string& bucket) { return controlJSON("objects", "bucket=" + bucket); }
  void flags(const std::string& json) { control("flags", "", json); }

  ~ObjectStore() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  ObjectStore() {
    const std::string binary = VESK_STORE_ENDPOINT;
    if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) {
      problem = "store endpoint not built (Go or the store client libraries missing): run scripts/install-deps.sh "
                "and reconfigure";
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      problem = "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(binary.c_str(), binary.c_str(), "-listen", "127.0.0.1:0", "-access-key", kRootUser, "-secret-key",
              kRootPassword, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    char buf[256];
    const int bound = static_cast<int>(std::chrono::milliseconds(kEventBound).count());
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, bound) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (out.rfind("ready ", 0) != 0 || out.find('\n') == std::string::npos) {
      problem = "store endpoint did not start: " + out;
      return;
    }
    endpoint = out.substr(6, out.find('\n') - 6);
  }

  pid_t pid_ = -1;
};

// Skips (or, when required, fails) the test when the endpoint is not running.
#define VESK_REQUIRE_OBJECT_STORE(store)                                   \
  auto& store = ::vesk::testing::ObjectStore::get();                       \
  if (!store.running()) {                                                  \
    if (::vesk::testing::ObjectStore::required()) FAIL() << store.problem; \
    GTEST_SKIP() << store.problem;                                         \
  }                                                                        \
  store.control("reset")

}  // namespace vesk::testing
