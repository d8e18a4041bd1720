#pragma once
// The machine configuration as the commands see it.
#include "config/config.h"
#include "support/error.h"

namespace vesk::cli {

// config.json of the home, loaded and normalised.
Result<config::Config> loadVeskConfig();
// The configuration and its derived names, as text or (with --json) JSON.
Status printConfig(const config::Config& cfg);

}  // namespace vesk::cli
