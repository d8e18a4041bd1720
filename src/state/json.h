#pragma once
// A record as state.json holds it, for commands that print records.
#include "state/state.h"
#include "support/json_out.h"

namespace vesk::state {

// The keys in declaration order, times as RFC 3339 with fractional seconds.
json::Value toJSON(const Fork& fork);

}  // namespace vesk::state
