/*
 * Binds the state manager to the home's paths, resolved anew on each call, so a failed lookup is
 * returned before any file is touched.
 */
#include "cli/state_files.h"

#include "paths/paths.h"

namespace vesk::cli {

Result<state::Locked> readVeskState() {
  auto path = paths::State();
  if (!path) return path.error();
  auto lockPath = paths::StateLock();
  if (!lockPath) return lockPath.error();
  return state::Manager{*path, *lockPath}.Read();
}

Result<state::Manager> veskStateManager() {
  auto path = paths::State();
  if (!path) return path.error().wrap("resolving state path");
  auto lockPath = paths::StateLock();
  if (!lockPath) return lockPath.error().wrap("resolving state lock path");
  return state::Manager{*path, *lockPath};
}

Status writeVeskState(const state::State& state) {
  auto path = paths::State();
  if (!path) return path.error();
  // The lock path stays empty because the caller already holds the lock from readVeskState.
  return state::Manager{*path, ""}.Write(state);
}

}  // namespace vesk::cli
