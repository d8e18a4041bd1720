#pragma once
// A shared stack of the test's own on a real engine, installed into the
// test's home with the test bed's local images. The stack runs under its
// fixed project and network names, so a test can only start one where none
// exists, and removes only what it started.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/engine.h"
#include "harness/run_vesk.h"

namespace vesk::testing {

// Skips the test (fails it under VESK_TESTBED) when a 'vesk' stack exists.
#define REQUIRE_NO_STACK()                                                                              \
  do {                                                                                                  \
    if (std::string existing = ::vesk::testing::stackResources(); !existing.empty()) {                 \
      std::string why = "a 'vesk' stack this test did not start exists; it is left alone:\n" + existing; \
      if (std::getenv("VESK_TESTBED")) FAIL() << why;                                                   \
      GTEST_SKIP() << "*** SKIPPED: " << why;                                                           \
    }                                                                                                   \
  } while (0)

class OwnStack {
 public:
  // Installs the stack into home through sb (whose VESK_HOME is home) and
  // the test bed's compose.local.yml beside it; false when install fails.
  bool install(const Sandbox& sb, const std::string& home) {
    home_ = home;
    if (sb.run({"install"}).exit_code != 0) return false;
    write_text(home + "/compose.local.yml",
               read_text(std::string(VESK_SOURCE_DIR) + "/tests/testbed/compose.local.yml"));
    installed_ = true;
    return true;
  }

  // docker compose on the stack, with its directories in the home.
  proc::Outcome compose(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"env",    "VESK_CERTS_DIR=" + home_ + "/certs",
                                     "VESK_DATA_DIR=" + home_ + "/data",
                                     "docker", "compose",
                                     "-p",     "vesk",
                                     "-f",     home_ + "/compose.yml",
                                     "-f",     home_ + "/compose.local.yml"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runIn(argv);
  }

  // Removes the stack, volumes and database files included, if every
  // container of it names this home as its project directory.
  void remove() {
    if (!installed_) return;
    installed_ = false;
    for (const auto& dir : stackWorkingDirs()) {
      if (dir != home_) {
        ADD_FAILURE() << "a 'vesk' stack from " << dir << " appeared during the test; left alone";
        return;
      }
    }
    compose({"down", "--volumes", "--timeout", "1"});
    // Postgres files belong to the container's user; clear them from inside.
    docker({"run", "--rm", "-v", home_ + "/data:/d", "vesk-test/busybox:1", "rm", "-rf", "/d/postgres"});
  }

 private:
  std::string home_;
  bool installed_ = false;
};

}  // namespace vesk::testing
