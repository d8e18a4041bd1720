#pragma once
// What the fork commands show besides their results.
#include <cstdint>
#include <string>

#include "forks/forks.h"

namespace vesk::cli {

// A byte count in decimal units, one decimal below ten: "412 MB", "1.2 GB".
std::string formatBytes(int64_t bytes);
// "Copying shop → shop_feature_x_b4e1d2: 412 MB of 1.2 GB".
std::string copyProgressLine(const forks::CopyProgress& progress);

}  // namespace vesk::cli
