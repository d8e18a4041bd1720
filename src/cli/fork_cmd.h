#pragma once
// What the fork and db commands show besides their results: copy and
// transfer progress.
#include <cstdint>
#include <string>

#include "forks/forks.h"
#include "postgres/transfer.h"

namespace vesk::cli {

// A byte count in decimal units, one decimal below ten: "412 MB", "1.2 GB".
std::string formatBytes(int64_t bytes);
// "Copying shop → shop_feature_x_b4e1d2: 412 MB of 1.2 GB".
std::string copyProgressLine(const forks::CopyProgress& progress);
// "Importing into shop: 412 MB of 1.2 GB (34%), 80 MB/s, 10s left", or
// without a total "Exporting shop: 412 MB, 80 MB/s".
std::string transferProgressLine(const std::string& verb, const postgres::TransferProgress& progress,
                                 double seconds);

}  // namespace vesk::cli
