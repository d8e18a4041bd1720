#pragma once
// The vesk command tree, every flag bound to its variable in opts().
#include <memory>

#include "cli/command.h"

namespace vesk::cli {

std::unique_ptr<Command> BuildCommandTree();

}  // namespace vesk::cli
