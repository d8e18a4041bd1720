#pragma once
// The state store bound to the home's state.json and its lock.
#include "state/state.h"
#include "support/error.h"

namespace vesk::cli {

// Takes the state lock and reads; the returned lock must outlive the
// matching writeVeskState.
Result<state::Locked> readVeskState();
// The home's state file and lock, for commands that hold the lock across
// their work: "resolving state path: ...", "resolving state lock path: ...".
Result<state::Manager> veskStateManager();
// Writes state.json; call only while holding the lock from readVeskState.
Status writeVeskState(const state::State& state);

}  // namespace vesk::cli
