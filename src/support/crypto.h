#pragma once
// Cryptographic primitives, from OpenSSL's libcrypto (loaded on first use).
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk::crypto {

// The SHA-256 digest of data, as 32 raw bytes.
Result<std::string> sha256(std::string_view data);

// Lower-case hexadecimal text of bytes.
std::string hex(std::string_view bytes);

}  // namespace vesk::crypto
