#pragma once
// Cryptographic primitives, from OpenSSL's libcrypto (loaded on first use).
#include <chrono>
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

// An X.509 certificate, the first one of a PEM text.
class Certificate {
 public:
  // Fails with "no PEM certificate" when the text holds none.
  static Result<Certificate> parse_pem(std::string_view pem);
  ~Certificate();
  Certificate(Certificate&& other) noexcept;
  Certificate& operator=(Certificate&& other) noexcept;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  std::chrono::system_clock::time_point not_before() const { return not_before_; }
  std::chrono::system_clock::time_point not_after() const { return not_after_; }
  // Whether a TLS client would accept it for host: its DNS names only (as
  // browsers do, the subject's common name is not consulted), wildcards
  // matching one label.
  Result<bool> covers(std::string_view host) const;
  // Whether key_pem holds this certificate's private key. An encrypted key
  // is an error; nothing ever prompts for a pass phrase.
  Result<bool> matches_key(std::string_view key_pem) const;

 private:
  explicit Certificate(void* x509) : x509_(x509) {}
  void* x509_ = nullptr;  // X509*
  std::chrono::system_clock::time_point not_before_, not_after_;
};

}  // namespace vesk::crypto
