#pragma once
// Moving a checkout's generated configuration (.env.vesk and
// compose.vesk.yml beside vesk.yml) to the project's central directory in
// the home, and recording which checkout of a project is the active one.
// Nothing here ever deletes a central file, and a checkout-local file is
// deleted only once its central copy holds the same bytes.
#include <sys/types.h>

#include <string>
#include <vector>

#include "projects/identity.h"
#include "state/state.h"
#include "support/error.h"

namespace vesk::projects {

struct MigrateOptions {
  bool DryRun = false;       // plan only: no file, directory or state change
  bool Force = false;        // replace central files that differ
  bool RemoveLocal = false;  // delete checkout-local files proven identical
  bool SkipRecord = false;   // leave the active checkout unrecorded
};

// The central places of a project's generated files.
struct CentralPaths {
  std::string ConfigDir;
  std::string EnvFile;
  std::string ComposeFile;
};

struct MigrateResult {
  std::string Project;
  std::string Path;
  CentralPaths Central;
  bool DryRun = false;
  bool RemovedLocal = false;  // removed, or in a dry run would remove
  std::vector<std::string> Operations;
};

struct SyncResult {
  std::string Project;
  std::string Path;
  CentralPaths Central;
  bool Migrated = false;
  std::vector<std::string> Operations;
};

enum class DryRun { No, Yes };

Result<CentralPaths> centralPaths(const std::string& name);

Result<MigrateResult> migrateProject(const Identity& identity, const MigrateOptions& options);

// One generated file: copy, reuse, replace or refuse, by whether each side
// exists and whether their bytes are equal. Returns the operations added
// (none or one). The central file ends with exactly mode after any write.
Result<std::vector<std::string>> migrateGeneratedFile(const std::string& label, const std::string& localPath,
                                                      const std::string& centralPath, mode_t mode,
                                                      const MigrateOptions& options);

struct Removal {
  bool Removed = false;
  std::vector<std::string> Operations;
};
Result<Removal> removeMigratedLocalFiles(const std::string& localEnv, const std::string& centralEnv,
                                         const std::string& localCompose, const std::string& centralCompose,
                                         DryRun dryRun);
Result<Removal> removeMigratedLocalFile(const std::string& localPath, const std::string& centralPath,
                                        DryRun dryRun);

// Sets the project's record in the state file to this checkout, under the
// state lock; a dry run only says it would.
Result<std::string> recordProjectActivePath(const Identity& identity, const std::string& configDir, DryRun dryRun);

// Validates the checkout and, when it still uses the checkout-local layout,
// migrates it without forcing, removing or recording anything.
Result<SyncResult> syncProject(const Identity& identity);

struct ProjectRecord {
  state::Project Record;  // empty when not found
  bool Found = false;
};
// The project's record in the state file, read under the state lock.
Result<ProjectRecord> readProjectRecord(const std::string& name);

// The home's state.json and its lock.
Result<state::Manager> stateStore();
// The same store with the path errors returned as they are, as the state
// read of the URL, SQL and fork commands returns them.
Result<state::Manager> stateStoreUnwrapped();

}  // namespace vesk::projects
