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

// HMAC-SHA-256 of data under key, as 32 raw bytes.
Result<std::string> hmac_sha256(std::string_view key, std::string_view data);

// The MD5 digest of data, as 16 raw bytes (for Content-MD5, not security).
Result<std::string> md5(std::string_view data);

// PBKDF2 with HMAC-SHA-256.
Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                                  size_t length);

// Authenticated encryption with a 12-byte nonce and a 16-byte tag appended
// to the ciphertext. AES-GCM takes a 16- or 32-byte key, ChaCha20-Poly1305
// a 32-byte key.
enum class AEAD { AesGcm, ChaCha20Poly1305 };
Result<std::string> seal(AEAD aead, std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view associated_data);
// Fails with "message authentication failed" when the tag does not match.
Result<std::string> open(AEAD aead, std::string_view key, std::string_view nonce,
                         std::string_view ciphertext, std::string_view associated_data);

}  // namespace vesk::crypto
