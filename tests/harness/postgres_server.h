#pragma once
// A real Postgres server for the tests. scripts/test.sh starts one for the
// whole run and names its port in VESK_TEST_POSTGRES_PORT; a test process
// started without it starts its own through scripts/test-postgres.sh (on a
// free port, never the stack's 5432) and stops it at exit. The superuser is
// vesk with the password of POSTGRES_PASSWORD (default hobr), as on the stack.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "harness/fixtures.h"
#include "support/subprocess.h"

namespace vesk::testing {

class PostgresServer {
 public:
  // The port of the server, or 0 with why() saying what went wrong.
  int port() const { return port_; }
  const std::string& why() const { return why_; }

  static PostgresServer& get() {
    static PostgresServer server;
    return server;
  }

  ~PostgresServer() {
    if (own_) (void)proc::run({"bash", script(), "stop", own_->path()});
  }

 private:
  PostgresServer() {
    if (const char* p = std::getenv("VESK_TEST_POSTGRES_PORT"); p && *p) {
      port_ = std::atoi(p);
      return;
    }
    own_ = std::make_unique<TempDir>();
    auto r = proc::run({"bash", script(), "start", own_->path()});
    if (!r.ok()) {
      why_ = r.error().message();
    } else if (r->exit_code != 0) {
      why_ = "test-postgres.sh failed: " + r->err;
    } else {
      port_ = std::atoi(r->out.c_str());
      // The program under test, in this process or a child, connects here.
      ::setenv("VESK_TEST_POSTGRES_PORT", std::to_string(port_).c_str(), 1);
    }
  }
  static std::string script() { return std::string(VESK_SOURCE_DIR) + "/scripts/test-postgres.sh"; }

  std::unique_ptr<TempDir> own_;
  int port_ = 0;
  std::string why_;
};

// Skips the test when no server can be had, unless the run requires one
// (VESK_REQUIRE_POSTGRES=1, set by scripts/test.sh), where it fails.
#define VESK_NEED_POSTGRES()                                                           \
  do {                                                                                 \
    auto& pg_server_ = ::vesk::testing::PostgresServer::get();                         \
    if (pg_server_.port() == 0) {                                                      \
      const char* req_ = std::getenv("VESK_REQUIRE_POSTGRES");                         \
      if (req_ && std::string(req_) == "1") FAIL() << "no Postgres: " << pg_server_.why(); \
      GTEST_SKIP() << "no Postgres server: " << pg_server_.why();                      \
    }                                                                                  \
  } while (0)

// A loopback port that nothing listens on (it was free a moment ago).
inline int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Names unique to this process, so runs sharing a server never collide.
inline std::string uniqueName(const std::string& base) { return base + "_" + std::to_string(::getpid()); }

}  // namespace vesk::testing
