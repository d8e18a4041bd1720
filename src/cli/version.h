#pragma once
// The build-time version and the record that `vesk version` prints.
#include <string>
#include <string_view>

namespace vesk::cli {

// "dev" unless the build sets VESK_VERSION; also stamped into skill files.
extern const char version[];

struct versionInfo {
  std::string Version;
  std::string Compiler;  // "gcc 12.2.0", "clang 15.0.0"
  std::string OS;        // "linux", "darwin"
  std::string Arch;      // "amd64", "arm64"
};

versionInfo currentVersionInfo();

// The toolchain as users name it, from the build system's compiler id.
std::string toolchainVersion(std::string_view compiler_id, std::string_view compiler_version);

}  // namespace vesk::cli
