#pragma once
// The admin API's encrypted bodies: a 32-byte salt, an algorithm id, an
// 8-byte stream nonce, then the plaintext sealed in 16 KiB fragments whose
// nonces count up and whose associated data marks the final fragment.
// The key comes from the signing secret and the salt.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/crypto.h"
#include "support/error.h"

namespace vesk::minio {

enum class AdminCipher : uint8_t {
  Argon2idAesGcm = 0,
  Argon2idChaCha20Poly1305 = 1,
  Pbkdf2AesGcm = 2,
};

// Fixed choices for reproducible output in tests; normally random.
struct SealParams {
  AdminCipher cipher = AdminCipher::Pbkdf2AesGcm;
  std::string salt;   // 32 bytes
  std::string nonce;  // 8 bytes
};

// Encrypts with id 2, a random salt and a random nonce. Every server opens
// id 2 whatever it seals with itself, and PBKDF2 spares the client the
// 64 MiB Argon2id derivation.
Result<std::string> encryptAdminData(std::string_view password, std::string_view plaintext);
Result<std::string> encryptAdminData(std::string_view password, std::string_view plaintext,
                                     const SealParams& params);
// Accepts all three ids; any tag failure rejects the whole body.
Result<std::string> decryptAdminData(std::string_view password, std::string_view data);

// Whether data is framed as a sealed body (header, a known id, fragments
// each holding at least a tag), without deriving a key or opening it.
Status checkSealedShape(std::string_view data);

// The 32-byte key of an algorithm id for the password and salt.
Result<std::string> deriveAdminKey(AdminCipher cipher, std::string_view password, std::string_view salt);

// The fragment stream alone, with the fragment size as a parameter so that
// the framing can be checked against small published vectors.
inline constexpr size_t kFragmentSize = 16384;
Result<std::string> sealStream(crypto::AEAD aead, std::string_view key, std::string_view nonce8,
                               std::string_view plaintext, std::string_view user_ad,
                               size_t fragment = kFragmentSize);
Result<std::string> openStream(crypto::AEAD aead, std::string_view key, std::string_view nonce8,
                               std::string_view ciphertext, std::string_view user_ad,
                               size_t fragment = kFragmentSize);

}  // namespace vesk::minio
