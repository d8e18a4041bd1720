#pragma once
#include <string>
#include <vector>

#include "support/error.h"

namespace vesk::cli {

// Runs the command tree with the process arguments (program name excluded).
// Prints "Error: ..." itself; the caller prints the bare message again.
Status Execute(const std::vector<std::string>& args);

}  // namespace vesk::cli
