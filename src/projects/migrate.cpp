/*
 * Copies a checkout's two generated files into the project's central directory and keeps the
 * project's entry in the state file. migrateProject sets the order: resolve the central paths,
 * bring over the env file and then the compose file, record the checkout, and only then delete
 * local files. syncProject takes the same path for a checkout whose resolved config is marked
 * legacy. The steps return operation texts, which are joined in the order they ran, and an error
 * ends the run with the earlier steps left in place.
 */
#include "projects/migrate.h"

#include <sys/stat.h>
#include <unistd.h>

#include "paths/paths.h"
#include "projects/files.h"
#include "support/fs.h"
#include "support/quote.h"
#include "support/timefmt.h"

namespace vesk::projects {
namespace {

// Both modes are also applied to a central file whose content is already right, not just to a
// newly written one.
constexpr mode_t kEnvMode = 0600;
constexpr mode_t kComposeMode = 0644;
constexpr mode_t kDirMode = 0755;

Result<std::string> readFile(const std::string& path) {
  return fs::read_file(path).wrap_error("reading " + path);
}

// chmod ignores the umask, so the file ends with exactly the given bits.
Status setMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return sys_error("chmod", path, errno).wrap("setting permissions on " + path);
  return {};
}

// Whether the central path reaches the very file the local name holds (a
// link to it, a linked directory, a checkout inside the central directory),
// so that deleting the local name would take the central content with it.
bool sameFileAsLocal(const std::string& localPath, const std::string& centralPath) {
  struct stat local {}, central {};
  // lstat looks at the name itself. A local symlink gives false because unlinking it removes the
  // link and leaves its target.
  if (::lstat(localPath.c_str(), &local) != 0 || S_ISLNK(local.st_mode)) return false;
  // stat follows links, so a central symlink that leads to the local file yields the local file's
  // own inode.
  if (::stat(centralPath.c_str(), &central) != 0) return false;
  // An inode number is unique only within one device, so both must match. Two hard links to one
  // inode count as the same file too.
  return central.st_dev == local.st_dev && central.st_ino == local.st_ino;
}

}  // namespace

// Only the paths are settled here; the lock is taken later, by Read on the returned Manager.
Result<state::Manager> stateStore() {
  VESK_TRY_ASSIGN(std::string path, paths::State().wrap_error("resolving state path"));
  VESK_TRY_ASSIGN(std::string lockPath, paths::StateLock().wrap_error("resolving state lock path"));
  return state::Manager{path, lockPath};
}

Result<state::Manager> stateStoreUnwrapped() {
  VESK_TRY_ASSIGN(std::string path, paths::State());
  VESK_TRY_ASSIGN(std::string lockPath, paths::StateLock());
  return state::Manager{path, lockPath};
}

Result<CentralPaths> centralPaths(const std::string& name) {
  CentralPaths c;
  VESK_TRY_ASSIGN(c.ConfigDir, paths::Project(name).wrap_error("resolving project config dir"));
  VESK_TRY_ASSIGN(c.EnvFile, paths::ProjectEnv(name).wrap_error("resolving project env path"));
  VESK_TRY_ASSIGN(c.ComposeFile, paths::ProjectCompose(name).wrap_error("resolving project compose path"));
  return c;
}

// The outcome depends first on which side exists, then on the bytes. With local "A=1" and no
// central file it copies; with central "A=1" it only sets the mode; with central "A=2" it fails
// unless Force is set, and then replaces.
Result<std::vector<std::string>> migrateGeneratedFile(const std::string& label, const std::string& localPath,
                                                      const std::string& centralPath, mode_t mode,
                                                      const MigrateOptions& options) {
  bool centralExists = fileExists(centralPath);
  // Without a local file there is nothing to bring over. An existing central file is reported as
  // kept, and its mode is left alone.
  if (!fileExists(localPath)) {
    if (!centralExists) return std::vector<std::string>{};
    return std::vector<std::string>{"kept existing " + label + " at " + centralPath};
  }
  VESK_TRY_ASSIGN(std::string local, readFile(localPath));
  if (!centralExists) {
    // The local file has been read by now, so an unreadable one fails a dry run as well.
    if (options.DryRun) return std::vector<std::string>{"would copy " + localPath + " to " + centralPath};
    // The parent is created here too, so the function does not depend on migrateProject having
    // made the config directory.
    std::string parent = fs::dir_name(centralPath);
    VESK_TRY_WRAP(fs::mkdir_all(parent, kDirMode), "creating " + parent);
    VESK_TRY(writeGeneratedFile(centralPath, local, mode));
    return std::vector<std::string>{"copied " + localPath + " to " + centralPath};
  }
  VESK_TRY_ASSIGN(std::string central, readFile(centralPath));
  if (local == central) {
    // Equal content can still carry the wrong mode: a central env file left at 0644 is brought to
    // 0600 here.
    if (!options.DryRun) VESK_TRY(setMode(centralPath, mode));
    return std::vector<std::string>{label + " already up to date at " + centralPath};
  }
  // Tested before DryRun, so a dry run reports the same conflict that a real run would stop at.
  if (!options.Force)
    return Error(centralPath + " already exists and differs from " + localPath + " \u2014 use --force to replace it");
  if (options.DryRun) return std::vector<std::string>{"would replace " + centralPath + " from " + localPath};
  VESK_TRY(writeGeneratedFile(centralPath, local, mode));
  return std::vector<std::string>{"replaced " + centralPath + " from " + localPath};
}

// Reads both files afresh instead of relying on an earlier copy step. If the central file is
// missing, its read fails and the local file stays. A local file that is already gone gives an
// empty Removal, so a repeated run succeeds.
Result<Removal> removeMigratedLocalFile(const std::string& localPath, const std::string& centralPath,
                                        DryRun dryRun) {
  if (!fileExists(localPath)) return Removal{};
  // Nothing is compared in a dry run, because the central copy may itself be only planned at this
  // point.
  if (dryRun == DryRun::Yes) return Removal{true, {"would remove " + localPath}};
  VESK_TRY_ASSIGN(std::string local, readFile(localPath));
  VESK_TRY_ASSIGN(std::string central, fs::read_file(centralPath).wrap_error("reading " + centralPath +
                                                                             " before removing " + localPath));
  if (local != central)
    return Error("refusing to remove " + localPath + " because it differs from " + centralPath);
  // Equal bytes prove nothing when both names reach the same file.
  if (sameFileAsLocal(localPath, centralPath))
    return Error("refusing to remove " + localPath + " because " + centralPath + " is the same file");
  if (::unlink(localPath.c_str()) != 0) return sys_error("remove", localPath, errno).wrap("removing " + localPath);
  return Removal{true, {"removed " + localPath}};
}

// Handles the env file before the compose file and stops at the first error. Removed becomes true
// if either file went: with only the env file present, the result is true with one operation.
Result<Removal> removeMigratedLocalFiles(const std::string& localEnv, const std::string& centralEnv,
                                         const std::string& localCompose, const std::string& centralCompose,
                                         DryRun dryRun) {
  Removal out;
  for (const auto& [local, central] : {std::pair{&localEnv, &centralEnv}, std::pair{&localCompose, &centralCompose}}) {
    VESK_TRY_ASSIGN(Removal one, removeMigratedLocalFile(*local, *central, dryRun));
    out.Removed = out.Removed || one.Removed;
    out.Operations.insert(out.Operations.end(), one.Operations.begin(), one.Operations.end());
  }
  return out;
}

// A read, change and write under one lock: locked stays alive until the return, so another command
// using the lock cannot write between Read and Write.
Result<std::string> recordProjectActivePath(const Identity& identity, const std::string& configDir, DryRun dryRun) {
  // Returns before the store is opened, so a dry run neither waits for the lock nor creates its
  // file.
  if (dryRun == DryRun::Yes)
    return "would record project " + quote(identity.Name) + " active path as " + identity.Path;
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read().wrap_error("reading state"));
  // Replaces the whole entry for this name, including its time; the other entries are written back
  // as they were read.
  locked.state.Projects[identity.Name] = state::Project{identity.Name, identity.Path, configDir, now_utc()};
  VESK_TRY_WRAP(store.Write(locked.state), "updating state");
  return "recorded project " + quote(identity.Name) + " active path as " + identity.Path;
}

// The record is copied out, so it stays usable after the lock ends with this function. An unknown
// name is reported through Found, not as an error.
Result<ProjectRecord> readProjectRecord(const std::string& name) {
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read().wrap_error("reading state"));
  auto it = locked.state.Projects.find(name);
  if (it == locked.state.Projects.end()) return ProjectRecord{};
  return ProjectRecord{it->second, true};
}

Result<MigrateResult> migrateProject(const Identity& identity, const MigrateOptions& options) {
  VESK_TRY_ASSIGN(CentralPaths central, centralPaths(identity.Name));
  std::string localEnv = fs::join(identity.Path, ".env.vesk");
  std::string localCompose = fs::join(identity.Path, "compose.vesk.yml");
  // The env file must exist on at least one side. The compose file may be missing on both, which
  // adds no operation.
  if (!fileExists(localEnv) && !fileExists(central.EnvFile))
    return Error("no .env.vesk in " + identity.Path + " and no central env file at " + central.EnvFile +
                 " \u2014 nothing to migrate");

  MigrateResult out{identity.Name, identity.Path, central, options.DryRun, false, {}};
  auto add = [&](const std::vector<std::string>& ops) {
    out.Operations.insert(out.Operations.end(), ops.begin(), ops.end());
  };
  // Made even when no file needs copying, since the record written below names this directory.
  if (!options.DryRun) VESK_TRY_WRAP(fs::mkdir_all(central.ConfigDir, kDirMode), "creating project config dir");
  VESK_TRY_ASSIGN(auto envOps, migrateGeneratedFile("env", localEnv, central.EnvFile, kEnvMode, options));
  add(envOps);
  VESK_TRY_ASSIGN(auto composeOps,
                  migrateGeneratedFile("compose.vesk.yml", localCompose, central.ComposeFile, kComposeMode, options));
  add(composeOps);
  DryRun dryRun = options.DryRun ? DryRun::Yes : DryRun::No;
  // Recording comes before removal, so if it fails the local files are still there.
  if (!options.SkipRecord) {
    VESK_TRY_ASSIGN(std::string op, recordProjectActivePath(identity, central.ConfigDir, dryRun));
    add({op});
  }
  if (options.RemoveLocal) {
    VESK_TRY_ASSIGN(Removal removal,
                    removeMigratedLocalFiles(localEnv, central.EnvFile, localCompose, central.ComposeFile, dryRun));
    out.RemovedLocal = removal.Removed;
    add(removal.Operations);
  }
  return out;
}

Result<SyncResult> syncProject(const Identity& identity) {
  VESK_TRY_ASSIGN(CentralPaths central, centralPaths(identity.Name));
  SyncResult out{identity.Name, identity.Path, central, false, {}};
  // Resolving the config first means that a checkout that fails here is left untouched.
  VESK_TRY_ASSIGN(Config config, resolveProjectConfigForIdentity(identity));
  if (!config.LegacyConfig) {
    out.Operations.push_back("project " + quote(identity.Name) + " is synced");
    return out;
  }
  // With Force off, a central file that differs from the local one ends the sync with an error.
  VESK_TRY_ASSIGN(MigrateResult migrated,
                  migrateProject(identity, MigrateOptions{.DryRun = false, .Force = false, .RemoveLocal = false,
                                                          .SkipRecord = true}));
  out.Migrated = true;
  out.Operations = std::move(migrated.Operations);
  return out;
}

}  // namespace vesk::projects
