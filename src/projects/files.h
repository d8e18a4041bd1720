#pragma once
// File helpers shared by the project operations.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::projects {

// Whether querying path's metadata succeeds; any failure counts as missing.
bool fileExists(const std::string& path);

// Replaces path whole with data, then sets its mode to exactly mode,
// whatever it was before and whatever the umask. Errors read
// "writing <path>: ..." and "setting permissions on <path>: ...".
Status writeGeneratedFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vesk::projects
