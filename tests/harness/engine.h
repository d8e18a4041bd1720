#pragma once
// Helpers for tests against a real Docker engine (scripts/testbed.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vesk::testing {

// Runs a command in dir (empty: ours); a failure to start is exit 127.
inline proc::Outcome runIn(std::vector<std::string> args, const std::string& dir = "",
                           const std::string& input = "") {
  proc::Options opt;
  opt.cwd = dir;
  if (!input.empty()) {
    opt.input = proc::Input::Text;
    opt.input_text = input;
  }
  auto r = proc::run(args, opt);
  if (!r.ok()) return {127, "", r.error().message()};
  return *r;
}

// Makes dir a git repository with all it holds committed on "main";
// returns the failing git step's output, empty on success.
inline std::string commitAll(const std::string& dir) {
  for (std::vector<std::string> git : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                       {"add", "."},
                                       {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "sample"}}) {
    git.insert(git.begin(), "git");
    auto r = runIn(git, dir);
    if (r.exit_code != 0) return git[1] + ": " + r.err;
  }
  return "";
}

// docker with args; input, when given, is its standard input.
inline proc::Outcome docker(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "docker");
  return runIn(std::move(args), "", input);
}

// psql as the superuser in the stack's db container: the statements'
// output, trailing blanks cut.
inline std::string sql(const std::string& database, const std::string& statements) {
  auto r = docker({"exec", "-i", "vesk-db-1", "psql", "-U", "vesk", "-d", database, "-v", "ON_ERROR_STOP=1", "-Atq"},
                  statements);
  EXPECT_EQ(r.exit_code, 0) << statements << "\n" << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Tests against the engine run when one answers; with VESK_TESTBED set
// (the test script sets it once the engine is up) they must run.
inline bool engineAvailable() {
  static const bool up = docker({"info", "--format", "{{.ServerVersion}}"}).exit_code == 0;
  return up;
}

#define REQUIRE_ENGINE()                                                                             \
  do {                                                                                               \
    if (!::vesk::testing::engineAvailable()) {                                                       \
      if (std::getenv("VESK_TESTBED")) FAIL() << "VESK_TESTBED is set but no Docker engine answers"; \
      GTEST_SKIP() << "*** SKIPPED: no Docker engine answers; run scripts/testbed.sh ***";           \
    }                                                                                                \
  } while (0)

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// What of the shared stack the engine holds (containers with their project
// directory, volumes, the network), for a message; empty when nothing.
inline std::string stackResources() {
  std::string found;
  auto containers = docker({"ps", "-a", "--filter", "label=com.docker.compose.project=vesk", "--format",
                            "container {{.Names}} of {{.Label \"com.docker.compose.project.working_dir\"}}"});
  found += containers.out;
  for (const auto& v : lines(docker({"volume", "ls", "-q", "--filter", "label=com.docker.compose.project=vesk"}).out))
    found += "volume " + v + "\n";
  if (docker({"network", "inspect", "vesk"}).exit_code == 0) found += "network vesk\n";
  return found;
}

// The project directories of the shared stack's containers, one a container.
inline std::vector<std::string> stackWorkingDirs() {
  return lines(docker({"ps", "-a", "--filter", "label=com.docker.compose.project=vesk", "--format",
                       "{{.Label \"com.docker.compose.project.working_dir\"}}"})
                   .out);
}

}  // namespace vesk::testing
