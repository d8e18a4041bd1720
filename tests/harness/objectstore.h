#pragma once
// The stand-in object store of tests/objectstore (node), started once per
// test process on VESK_TEST_STORE_ENDPOINT or else the stack's own address,
// 127.0.0.1:9000, and stopped when the process ends. Tests skip when node
// or its packages are missing, unless VESK_OBJECTSTORE_TESTS=1 (set by the
// test script after installing them) demands that they run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "harness/fixtures.h"
#include "support/http.h"
#include "support/json_out.h"

namespace vesk::testing {

class ObjectStore {
 public:
  std::string endpoint;  // host:port
  std::string problem;   // why it is not running

  // The running server, or one with problem set.
  static ObjectStore& get() {
    static ObjectStore store;
    return store;
  }
  bool running() const { return pid_ > 0 && problem.empty(); }
  static bool required() {
    const char* v = std::getenv("VESK_OBJECTSTORE_TESTS");
    return v && std::string(v) == "1";
  }

  // Unsigned test routes: reset, flags, seed, state. Returns the body.
  std::string control(const std::string& what, const std::string& query = "", const std::string& body = "") {
    auto t = http::NewTransport();
    if (!t) return "";
    http::Request req{"POST", "http://" + endpoint + "/__test/" + what + (query.empty() ? "" : "?" + query), {}, body};
    auto resp = (*t)->send(req);
    return resp ? resp->body : "";
  }
  json::Value state() {
    json::Value v;
    std::string err;
    json::parse(control("state"), v, err);
    return v;
  }
  void flags(const std::string& json) { control("flags", "", json); }

  ~ObjectStore() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  ObjectStore() {
    const char* e = std::getenv("VESK_TEST_STORE_ENDPOINT");
    endpoint = e && *e ? e : "127.0.0.1:9000";
    const std::string dir = std::string(VESK_SOURCE_DIR) + "/tests/objectstore";
    if (::access((dir + "/node_modules/s3rver").c_str(), F_OK) != 0) {
      problem = "node packages missing: run scripts/install-deps.sh";
      return;
    }
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    int fds[2];
    if (::pipe(fds) != 0) {
      problem = "pipe failed";
      return;
    }
    const std::string script = dir + "/server.js", data = data_.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("node", "node", "--openssl-legacy-provider", script.c_str(), "--port", port.c_str(), "--access-key",
               "vesk", "--secret-key", "keltomar", "--dir", data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    char buf[256];
    while (out.find("ready\n") == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (out.find("ready\n") == std::string::npos) problem = "object store did not start on " + endpoint + ": " + out;
  }

  TempDir data_;
  pid_t pid_ = -1;
};

// Skips (or, when required, fails) the test when the store is not running.
#define VESK_REQUIRE_OBJECT_STORE(store)                             \
  auto& store = ::vesk::testing::ObjectStore::get();                 \
  if (!store.running()) {                                            \
    if (::vesk::testing::ObjectStore::required()) FAIL() << store.problem; \
    GTEST_SKIP() << store.problem;                                   \
  }                                                                  \
  store.control("reset")

}  // namespace vesk::testing
