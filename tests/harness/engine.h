#pragma once
// The docker command for tests that drive a real engine, and the gate that
// skips them when none answers (or fails them when VESK_TESTBED says one
// must, as the test script does once it has started the engine).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vesk::testing {

// docker with args; input, when given, is its standard input.
inline proc::Outcome docker(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "docker");
  proc::Options opt;
  if (!input.empty()) {
    opt.input = proc::Input::Text;
    opt.input_text = input;
  }
  auto r = proc::run(args, opt);
  if (!r.ok()) return {127, "", r.error().message()};
  return *r;
}

inline bool engineAvailable() {
  static const bool up = docker({"info", "--format", "{{.ServerVersion}}"}).exit_code == 0;
  return up;
}

}  // namespace vesk::testing

#define REQUIRE_ENGINE()                                                                     \
  do {                                                                                       \
    if (!::vesk::testing::engineAvailable()) {                                               \
      if (std::getenv("VESK_TESTBED")) FAIL() << "VESK_TESTBED is set but no Docker engine answers"; \
      GTEST_SKIP() << "*** SKIPPED: no Docker engine answers; run scripts/testbed.sh ***";   \
    }                                                                                        \
  } while (0)
