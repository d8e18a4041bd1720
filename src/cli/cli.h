#pragma once
#include <string>
#include <vector>

#include "support/error.h"

namespace vesk::cli {

// Runs the command tree with the process arguments (program name excluded).
// Prints a failure itself, once, as "Error: <message>" on standard error;
// the caller only turns the result into the exit status.
Status Execute(const std::vector<std::string>& args);

}  // namespace vesk::cli
