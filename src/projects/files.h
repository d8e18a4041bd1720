#pragma once
// File helpers shared by the project operations.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::projects {

// Whether querying path's metadata succeeds; any failure counts as missing.
bool fileExists(const std::string& path);

// Replaces path whole with data; the file ends with exactly mode, whatever
// it was before and whatever the umask. Errors read "writing <path>: ...".
Status writeGeneratedFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace vesk::projects
