#pragma once
// Process-wide option variables, one per flag, bound by the command tree
// and read by the handlers. Reset to their defaults at the start of Execute.
#include <string>

namespace vesk::cli {

struct Options {
  bool json = false;  // --json, on every command

  bool bucketRmYes = false;
  bool bucketRmForce = false;
  bool dbRmYes = false;
  bool dbSnapshotRestoreYes = false;
  bool dbSnapshotRmYes = false;
  bool dbImportYes = false;
  bool dbImportSnapshot = false;
  std::string dbExportFormat;
  bool downVolumes = false;
  bool downYes = false;
  bool installDryRun = false;
  bool installForce = false;
  std::string projectPath;  // --path of the project commands
  std::string forkPath;     // --path of the fork commands
  bool forkYes = false;
  long long projectLogsTail = 100;
  bool projectLogsFollow = false;
  bool migrateDryRun = false;
  bool migrateForce = false;
  bool migrateRemoveLocal = false;
  bool urlDB = false;
  std::string initName;
  std::string initService;
  std::string initPort;  // text, so that a bad value is refused rather than read as unset
  bool initNoDB = false;
  bool initBucket = false;
  bool initForce = false;
  bool initDryRun = false;
  bool skillDryRun = false;
  bool skillForce = false;
};

// The options of the current run.
Options& opts();

}  // namespace vesk::cli
