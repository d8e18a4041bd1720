#include "minio/admin_crypto.h"

#include <argon2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "support/random.h"

namespace vesk::minio {
namespace {

constexpr size_t kSaltSize = 32;
constexpr size_t kNonceSize = 8;
constexpr size_t kHeaderSize = kSaltSize + 1 + kNonceSize;
constexpr size_t kTagSize = 16;

std::string fragmentNonce(std::string_view nonce8, uint32_t seq) {
  std::string n(nonce8);
  for (int i = 0; i < 4; ++i) n += static_cast<char>((seq >> (8 * i)) & 0xff);
  return n;
}

// Argon2id's working area (64 MiB), mapped once per process and reused by
// every derivation: a fresh area costs some 16,000 page faults, more than
// the hash itself. Huge pages are asked for where the system has them.
// libargon2 wipes the area before handing it back.
class Arena {
 public:
  static int allocate(uint8_t** memory, size_t size) {
    *memory = instance().take(size);
    return 0;  // libargon2 checks *memory
  }
  static void release(uint8_t* memory, size_t size) { instance().give(memory, size); }

 private:
  static Arena& instance() {
    static Arena a;
    return a;
  }

  uint8_t* take(size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (busy_ || (area_ && size != size_)) return map(size);  // a second derivation at once: its own area
    if (!area_) {
      area_ = map(size);
      size_ = size;
    }
    busy_ = area_ != nullptr;
    return area_;
  }

  void give(uint8_t* memory, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (memory && memory == area_) {
      busy_ = false;
      return;
    }
    unmap(memory, size);
  }

#ifdef MADV_HUGEPAGE
  static constexpr size_t kHugePage = size_t{2} << 20;
#endif

  // Anonymous memory aligned to a huge page where huge pages exist, so the
  // whole area can be backed by them; without them, plain pages.
  static uint8_t* map(size_t size) {
#ifdef MADV_HUGEPAGE
    const size_t span = size + kHugePage;
#else
    const size_t span = size;
#endif
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(p);
#ifdef MADV_HUGEPAGE
    const auto addr = reinterpret_cast<uintptr_t>(base);
    auto* start = reinterpret_cast<uint8_t*>((addr + kHugePage - 1) & ~(kHugePage - 1));
    if (start > base) ::munmap(base, static_cast<size_t>(start - base));
    if (const size_t tail = span - static_cast<size_t>(start - base) - size; tail > 0) ::munmap(start + size, tail);
    (void)::madvise(start, size, MADV_HUGEPAGE);  // a hint; refused, the area still works
    return start;
#else
    return base;
#endif
  }

  static void unmap(uint8_t* memory, size_t size) {
    if (memory) ::munmap(memory, size);
  }

  std::mutex mu_;
  uint8_t* area_ = nullptr;
  size_t size_ = 0;
  bool busy_ = false;
};

}  // namespace

Result<std::string> deriveAdminKey(AdminCipher cipher, std::string_view password, std::string_view salt) {
  if (cipher == AdminCipher::Pbkdf2AesGcm) return crypto::pbkdf2_sha256(password, salt, 8192, 32);
  std::string key(32, '\0');
  // Version 0x13, one pass over 64 MiB in four lanes, as the server derives it.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(key.size());
  // libargon2 takes the password and salt as writable but only reads them.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = 1;
  ctx.m_cost = 65536;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = &Arena::allocate;
  ctx.free_cbk = &Arena::release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return Error(std::string("deriving key: ") + argon2_error_message(rc));
  return key;
}

namespace {

crypto::AEAD aeadOf(AdminCipher cipher) {
  return cipher == AdminCipher::Argon2idChaCha20Poly1305 ? crypto::AEAD::ChaCha20Poly1305 : crypto::AEAD::AesGcm;
}

// The associated data of fragment i: a marker byte and the tag of an
// empty message sealed under sequence number 0.
struct StreamAD {
  std::string nonfinal, final;
};

Result<StreamAD> streamAD(crypto::AEAD aead, std::string_view key, std::string_view nonce8,
                          std::string_view user_ad) {
  VESK_TRY_ASSIGN(std::string t0, crypto::seal(aead, key, fragmentNonce(nonce8, 0), "", user_ad));
  return StreamAD{std::string(1, '\x00') + t0, std::string(1, '\x80') + t0};
}

}  // namespace

Result<std::string> sealStream(crypto::AEAD aead, std::string_view key, std::string_view nonce8,
                               std::string_view plaintext, std::string_view user_ad, size_t fragment) {
  VESK_TRY_ASSIGN(StreamAD ad, streamAD(aead, key, nonce8, user_ad));
  std::string out;
  uint32_t seq = 1;
  size_t pos = 0;
  // An exact multiple ends with a full final fragment, never an empty one.
  do {
    const size_t n = std::min(fragment, plaintext.size() - pos);
    const bool last = pos + n == plaintext.size();
    VESK_TRY_ASSIGN(std::string c, crypto::seal(aead, key, fragmentNonce(nonce8, seq++), plaintext.substr(pos, n),
                                                last ? ad.final : ad.nonfinal));
    out += c;
    pos += n;
  } while (pos < plaintext.size());
  return out;
}

Result<std::string> openStream(crypto::AEAD aead, std::string_view key, std::string_view nonce8,
                               std::string_view ciphertext, std::string_view user_ad, size_t fragment) {
  VESK_TRY_ASSIGN(StreamAD ad, streamAD(aead, key, nonce8, user_ad));
  const size_t sealed = fragment + kTagSize;
  std::string out;
  uint32_t seq = 1;
  while (ciphertext.size() > sealed) {
    VESK_TRY_ASSIGN(std::string p, crypto::open(aead, key, fragmentNonce(nonce8, seq++),
                                                ciphertext.substr(0, sealed), ad.nonfinal));
    out += p;
    ciphertext.remove_prefix(sealed);
  }
  VESK_TRY_ASSIGN(std::string p, crypto::open(aead, key, fragmentNonce(nonce8, seq), ciphertext, ad.final));
  return out + p;
}

Result<std::string> encryptAdminData(std::string_view password, std::string_view plaintext) {
  SealParams params;
  VESK_TRY_ASSIGN(params.salt, randomBytes(kSaltSize));
  VESK_TRY_ASSIGN(params.nonce, randomBytes(kNonceSize));
  return encryptAdminData(password, plaintext, params);
}

Result<std::string> encryptAdminData(std::string_view password, std::string_view plaintext,
                                     const SealParams& params) {
  if (params.salt.size() != kSaltSize || params.nonce.size() != kNonceSize)
    return Error("encrypting: salt must be 32 bytes and nonce 8");
  VESK_TRY_ASSIGN(std::string key, deriveAdminKey(params.cipher, password, params.salt));
  VESK_TRY_ASSIGN(std::string body, sealStream(aeadOf(params.cipher), key, params.nonce, plaintext, ""));
  return params.salt + static_cast<char>(params.cipher) + params.nonce + body;
}

Status checkSealedShape(std::string_view data) {
  if (data.size() < kHeaderSize) return Error("unexpected header");
  if (static_cast<unsigned char>(data[kSaltSize]) > 2) return Error("invalid encryption algorithm ID");
  // Full fragments, then a last one of at least its tag.
  const size_t sealed = kFragmentSize + kTagSize;
  const size_t body = data.size() - kHeaderSize;
  if (body < kTagSize || (body - 1) % sealed + 1 < kTagSize) return Error("body cut inside a fragment's tag");
  return Status::Ok();
}

Result<std::string> decryptAdminData(std::string_view password, std::string_view data) {
  VESK_TRY_WRAP(checkSealedShape(data), "decrypting");
  const auto id = static_cast<unsigned char>(data[kSaltSize]);
  const auto cipher = static_cast<AdminCipher>(id);
  VESK_TRY_ASSIGN(std::string key, deriveAdminKey(cipher, password, data.substr(0, kSaltSize)));
  auto plain = openStream(aeadOf(cipher), key, data.substr(kSaltSize + 1, kNonceSize), data.substr(kHeaderSize), "");
  if (!plain) return plain.error().wrap("decrypting");
  return plain;
}

}  // namespace vesk::minio
