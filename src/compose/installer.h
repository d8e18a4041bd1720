#pragma once
// Installs the shared stack's files into the home: directories, the default
// configuration and state, the embedded Compose and Traefik files rendered
// for the root domain, and the user's override stub.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "support/error.h"
#include "support/install_step.h"

namespace vesk::compose {

using install::DryRun;
using install::Force;
using install::kStatusUpToDate;
using install::kStatusWouldConflict;
using install::kStatusWouldWrite;
using install::kStatusWritten;
using FileReport = install::FileReport;

struct Summary {
  std::vector<std::string> DirsCreated;
  std::vector<std::string> FilesWritten;
  std::vector<std::string> FilesSkipped;
  bool StateInit = false;
  bool ConfigInit = false;
  std::vector<FileReport> FileReports;
};

// A dry run can yield both a summary and an error (the collected conflicts).
struct InstallResult {
  std::optional<Summary> summary;  // absent on a hard failure
  Status status;
};

using install::Action;
using FileStep = install::FileStep;

// The exact content of a fresh compose.local.yml.
extern const std::string_view kComposeLocalStub;

struct Installer {
  std::string VeskDir;
  std::string CertsDir;
  std::string DataDir;
  std::string ComposeLocalPath;
  std::string ConfigPath;
  std::string StatePath;
  std::string StateLockPath;

  InstallResult Install(Force force, DryRun dryRun) const;

  // Creates or replaces target with content, refusing differing files
  // unless forced; nothing is written in a dry run.
  FileStep writeFile(const std::string& target, std::string_view content, Force force, DryRun dryRun) const;
  // Writes the stub once; an existing file is never touched.
  Result<FileStep> writeStub(DryRun dryRun) const;
};

// An installer over the home's paths.
Result<Installer> NewDefaultInstaller();

// How an installed stack file compares with what Install would write now.
enum class AssetState { Same, Differs, Missing };
struct InstalledAsset {
  std::string Rel;   // "compose.yml", "traefik/dynamic/tls.yml", ...
  std::string Path;  // below home
  AssetState State = AssetState::Same;
};
// Every embedded file, rendered for cfg, against the one in home; reads
// only. A file that cannot be read is an error.
Result<std::vector<InstalledAsset>> CompareInstalled(const std::string& home, const config::Config& cfg);

// The embedded asset at rel as installed for cfg's root domain.
std::string renderAsset(std::string_view rel, std::string_view content, const config::Config& cfg);

}  // namespace vesk::compose
