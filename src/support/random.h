#pragma once
// Secrets from the operating system's secure random source.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk {

// n bytes from the operating system's secure random source.
Result<std::string> randomBytes(size_t n);

// n characters of [a-zA-Z0-9] from n random bytes, each byte b giving the
// character at b mod 62 (a-h come up slightly more often: 256 = 4*62 + 8).
Result<std::string> generatePassword(size_t n);

// The mapping above, on given bytes.
std::string passwordFromBytes(std::string_view bytes);

}  // namespace vesk
