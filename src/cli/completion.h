#pragma once
// Shell scripts that complete vesk's command line by asking the program
// itself (`vesk __complete`) for candidates.
#include <string>

namespace vesk::cli {

enum class Shell { Bash, Zsh, Fish, PowerShell };

std::string CompletionScript(Shell shell);

}  // namespace vesk::cli
