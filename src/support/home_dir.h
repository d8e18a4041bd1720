#pragma once
// The user's home directory, and paths shown relative to it.
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk {

// $HOME when set and non-empty, else the password database's entry for the
// user; "$HOME is not defined" when neither is known.
Result<std::string> user_home_dir();

// path with the user's home directory written as "~" ("~/.config/vesk");
// paths outside it, or an unknown home, leave it unchanged.
std::string tilde_path(std::string_view path);

}  // namespace vesk
