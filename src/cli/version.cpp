/*
 * Reports what this binary is: its version, the toolchain and the target platform. The values are
 * fixed at compile time through macros, so nothing is probed on the running machine.
 * currentVersionInfo gathers them into one record, and runVersion prints that record as a text
 * line or, with --json, as one compact JSON line.
 */
#include "cli/groups.h"
#include "cli/version.h"

#include <cstdio>
#include <exception>

#include "cli/handlers.h"
#include "cli/options.h"
#include "support/json_out.h"
#include "support/strings.h"

#ifndef VESK_VERSION
#define VESK_VERSION "dev"
#endif
#ifndef VESK_COMPILER_ID
#define VESK_COMPILER_ID "unknown"
#endif
#ifndef VESK_COMPILER_VERSION
#define VESK_COMPILER_VERSION ""
#endif

namespace vesk::cli {

// A const at namespace scope has internal linkage by default in C++; the extern declaration in
// version.h is what makes this array visible to other sources, so that include must stay.
const char version[] = VESK_VERSION;

namespace {

const char* targetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

const char* targetArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__) || defined(__arm64__)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace

// Maps the build system's compiler id to the everyday name: "GNU" with "12.2.0" gives "gcc
// 12.2.0". Other ids are only lowercased, and an empty version leaves the name alone with no
// trailing space.
std::string toolchainVersion(std::string_view compiler_id, std::string_view compiler_version) {
  std::string name;
  if (compiler_id == "GNU") {
    name = "gcc";
  } else if (compiler_id == "Clang" || compiler_id == "AppleClang") {
    name = "clang";
  } else {
    name = strings::to_lower(compiler_id);
  }
  if (compiler_version.empty()) return name;
  return name + " " + std::string(compiler_version);
}

versionInfo currentVersionInfo() {
  return {version, toolchainVersion(VESK_COMPILER_ID, VESK_COMPILER_VERSION), targetOS(), targetArch()};
}

Status runVersion(const Args&) {
  versionInfo info = currentVersionInfo();
  if (opts().json) {
    json::Value v = json::Value::object();
    v["version"] = info.Version;
    v["compiler"] = info.Compiler;
    v["os"] = info.OS;
    v["arch"] = info.Arch;
    std::string text;
    // Encoding is finished before anything is printed, so an exception becomes an error and
    // standard output stays empty.
    try {
      text = json::encode(v, json::Layout::Compact);
    } catch (const std::exception& e) {
      return Error(std::string("encoding version JSON: ") + e.what());
    }
    std::printf("%s\n", text.c_str());
    return Status::Ok();
  }
  std::printf("vesk version %s (%s %s/%s)\n", info.Version.c_str(), info.Compiler.c_str(), info.OS.c_str(),
              info.Arch.c_str());
  return Status::Ok();
}

namespace {

constexpr const char* kVersionLong =
    R"(Print the version of vesk, the toolchain it was built with and the
platform it was built for.

USAGE
  vesk version [--json]

EXAMPLES
  vesk version
  vesk version --json

NOTES
  The version string is set when vesk is built; development builds report
  "dev".)";

}  // namespace

void addVersionCommand(Command& root) {
  root.add({
      .use = "version",
      .summary = "Print version information",
      .long_help = kVersionLong,
      .handler = runVersion,
  });
}

}  // namespace vesk::cli
