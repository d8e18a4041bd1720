/*
 * Computes digests, HMACs, derived keys and authenticated encryption by calling libcrypto through
 * function pointers looked up by name at run time. The operations that need the library resolve
 * their entry points first and return an Error if one cannot be had, before any context is
 * allocated. Results are raw bytes in a std::string, which hex turns into text without the
 * library. Sealing and opening share one routine, which picks the cipher from the algorithm and
 * key size and then makes the EVP calls in a fixed order. The library handle is the one piece of
 * state kept between calls.
 */
#include "support/crypto.h"

#include <openssl/evp.h>

#include <memory>

#include "support/libcrypto.h"
#include "support/libraries.h"

namespace vesk::crypto {
namespace detail {

// The local static is built by the first call, even when several threads race to it, and later
// calls share that one handle.
DynamicLibrary& libcrypto() {
  static DynamicLibrary lib(libraries::candidates(libraries::Library::Crypto));
  return lib;
}

}  // namespace detail

using detail::fn;

Result<std::string> sha256(std::string_view data) {
  using Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  using SHA256 = const EVP_MD* (*)();
  auto digest = fn<Digest>("EVP_Digest");
  if (!digest.ok()) return digest.error();
  auto algorithm = fn<SHA256>("EVP_sha256");
  if (!algorithm.ok()) return algorithm.error();
  // EVP_MAX_MD_SIZE has room for the largest digest libcrypto offers; len receives the size
  // actually written, 32 for SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*digest)(data.data(), data.size(), md, &len, (*algorithm)(), nullptr) != 1)
    return Error("computing SHA-256");
  // The explicit length matters: a digest may contain zero bytes, at which a NUL-terminated copy
  // would stop.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Going through unsigned char keeps bytes from 0x80 up from turning negative and indexing before
  // kHex. Byte 0xA7 gives index 10, then 7: "a7".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

Result<std::string> hmac_sha256(std::string_view key, std::string_view data) {
  using HMACFn = unsigned char* (*)(const EVP_MD*, const void*, int, const unsigned char*, size_t,
                                    unsigned char*, unsigned int*);
  using SHA256 = const EVP_MD* (*)();
  VESK_TRY_ASSIGN(auto hmac, fn<HMACFn>("HMAC"));
  VESK_TRY_ASSIGN(auto algorithm, fn<SHA256>("EVP_sha256"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Unlike EVP_Digest, HMAC returns a pointer to the output, or null on failure, so the test is
  // for null and not for 1.
  if (!hmac(algorithm(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
    return Error("computing HMAC-SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> md5(std::string_view data) {
  using Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  using MD5 = const EVP_MD* (*)();
  VESK_TRY_ASSIGN(auto digest, fn<Digest>("EVP_Digest"));
  VESK_TRY_ASSIGN(auto algorithm, fn<MD5>("EVP_md5"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A libcrypto restricted to approved algorithms can refuse MD5, so callers must expect this to
  // fail even for ordinary input.
  if (digest(data.data(), data.size(), md, &len, algorithm(), nullptr) != 1) return Error("computing MD5");
  return std::string(reinterpret_cast<const char*>(md), len);
}

Result<std::string> pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                                  size_t length) {
  using PBKDF2 = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int, unsigned char*);
  using SHA256 = const EVP_MD* (*)();
  VESK_TRY_ASSIGN(auto derive, fn<PBKDF2>("PKCS5_PBKDF2_HMAC"));
  VESK_TRY_ASSIGN(auto algorithm, fn<SHA256>("EVP_sha256"));
  // Sized up front because the call writes exactly length bytes straight into the string.
  std::string out(length, '\0');
  if (derive(password.data(), static_cast<int>(password.size()),
             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
             algorithm(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1)
    return Error("deriving PBKDF2 key");
  return out;
}

namespace {

constexpr size_t kTagSize = 16;

// The EVP cipher calls shared by sealing and opening.
struct CipherApi {
  using New = EVP_CIPHER_CTX* (*)();
  using Free = void (*)(EVP_CIPHER_CTX*);
  using Algorithm = const EVP_CIPHER* (*)();
  using Init = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*, int);
  using Ctrl = int (*)(EVP_CIPHER_CTX*, int, int, void*);
  using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
  using Final = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*);
  New ctx_new;
  Free ctx_free;
  Algorithm algorithm;
  Init init;
  Ctrl ctrl;
  Update update;
  Final final;
};

// Maps algorithm and key size to a cipher, so a 16-byte key selects AES-128 and a 32-byte key
// AES-256, while a 24-byte key is an error. The check is needed because EVP_CipherInit_ex gets no
// key length and reads as many bytes as the cipher wants.
Result<CipherApi> cipherApi(AEAD aead, size_t key_size) {
  CipherApi a{};
  const char* name = nullptr;
  if (aead == AEAD::ChaCha20Poly1305 && key_size == 32) name = "EVP_chacha20_poly1305";
  if (aead == AEAD::AesGcm && key_size == 32) name = "EVP_aes_256_gcm";
  if (aead == AEAD::AesGcm && key_size == 16) name = "EVP_aes_128_gcm";
  if (!name) return Error("unsupported key size " + std::to_string(key_size));
  VESK_TRY_ASSIGN(a.algorithm, fn<CipherApi::Algorithm>(name));
  VESK_TRY_ASSIGN(a.ctx_new, fn<CipherApi::New>("EVP_CIPHER_CTX_new"));
  VESK_TRY_ASSIGN(a.ctx_free, fn<CipherApi::Free>("EVP_CIPHER_CTX_free"));
  VESK_TRY_ASSIGN(a.init, fn<CipherApi::Init>("EVP_CipherInit_ex"));
  VESK_TRY_ASSIGN(a.ctrl, fn<CipherApi::Ctrl>("EVP_CIPHER_CTX_ctrl"));
  VESK_TRY_ASSIGN(a.update, fn<CipherApi::Update>("EVP_CipherUpdate"));
  VESK_TRY_ASSIGN(a.final, fn<CipherApi::Final>("EVP_CipherFinal_ex"));
  return a;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The values are the enc argument of EVP_CipherInit_ex, 1 to encrypt and 0 to decrypt, and aeadRun
// casts them straight to it.
enum class Direction { Seal = 1, Open = 0 };

// One AEAD operation; for opening, text ends with the tag.
Result<std::string> aeadRun(Direction dir, AEAD aead, std::string_view key, std::string_view nonce,
                            std::string_view text, std::string_view ad) {
  VESK_TRY_ASSIGN(CipherApi api, cipherApi(aead, key.size()));
  // Like the key, the nonce is passed without a length, so its size has to be checked here.
  if (nonce.size() != 12) return Error("nonce must be 12 bytes");
  std::string tag;
  if (dir == Direction::Open) {
    // Too short to hold a tag, which is reported like a wrong tag. The test also keeps the
    // subtractions below from wrapping. Exactly 16 bytes is valid: the tag of an empty message.
    if (text.size() < kTagSize) return Error("message authentication failed");
    tag = std::string(text.substr(text.size() - kTagSize));
    text = text.substr(0, text.size() - kTagSize);
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherApi::Free> ctx(api.ctx_new(), api.ctx_free);
  if (!ctx) return Error("creating cipher context");
  const int enc = static_cast<int>(dir);
  // The order counts: the cipher is chosen first, then the nonce length is set, and the key and
  // nonce are loaded last, once their sizes are known to the context.
  if (api.init(ctx.get(), api.algorithm(), nullptr, nullptr, nullptr, enc) != 1 ||
      api.ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
      api.init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce), enc) != 1)
    return Error("initialising cipher");
  int len = 0;
  // A null output buffer marks the input as associated data, which the tag covers but which
  // produces no output. It has to go in before the text, and len is not added to written.
  if (!ad.empty() && api.update(ctx.get(), nullptr, &len, bytes(ad), static_cast<int>(ad.size())) != 1)
    return Error("authenticating associated data");
  // The extra 16 bytes take the tag when sealing; when opening they are cut off at the end.
  std::string out(text.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!text.empty()) {
    if (api.update(ctx.get(), o, &len, bytes(text), static_cast<int>(text.size())) != 1)
      return Error("processing data");
    written = len;
  }
  // The expected tag must be in place before the final call, which is what compares it.
  if (dir == Direction::Open &&
      api.ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1)
    return Error("setting tag");
  // When opening, out already holds decrypted but unverified text at this point; returning the
  // Error drops it, so callers do not see text whose tag failed.
  if (api.final(ctx.get(), o + written, &len) != 1) {
    if (dir == Direction::Open) return Error("message authentication failed");
    return Error("finishing encryption");
  }
  written += len;
  if (dir == Direction::Open) {
    out.resize(static_cast<size_t>(written));
    return out;
  }
  // The tag exists only after the final call. For a 5-byte plaintext out has 21 bytes: ciphertext
  // in 0 to 4, tag in 5 to 20.
  if (api.ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), o + written) != 1)
    return Error("reading tag");
  out.resize(static_cast<size_t>(written) + kTagSize);
  return out;
}

}  // namespace

// The nonce is not part of the result, so the caller has to keep it for open. It must not be used
// twice under one key: both algorithms lose their protection if it is.
Result<std::string> seal(AEAD aead, std::string_view key, std::string_view nonce, std::string_view plaintext,
                         std::string_view associated_data) {
  return aeadRun(Direction::Seal, aead, key, nonce, plaintext, associated_data);
}

// Needs the same key, nonce and associated data as seal; a difference in one of them shows up as a
// failed authentication.
Result<std::string> open(AEAD aead, std::string_view key, std::string_view nonce, std::string_view ciphertext,
                         std::string_view associated_data) {
  return aeadRun(Direction::Open, aead, key, nonce, ciphertext, associated_data);
}

}  // namespace vesk::crypto
