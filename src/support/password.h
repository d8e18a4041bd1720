#pragma once
// Generated passwords and secret keys.
#include <cstddef>
#include <string>

#include "support/error.h"

namespace vesk {

// n characters from the 62 letters and digits, one per byte of the
// operating system's secure random source (b mod 62, nothing redrawn).
Result<std::string> generatePassword(size_t n);

}  // namespace vesk
