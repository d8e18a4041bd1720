#include "support/crypto.h"

#include <openssl/evp.h>

#include "support/dynlib.h"

#ifndef VESK_LIBCRYPTO_PATH
#define VESK_LIBCRYPTO_PATH ""
#endif

namespace vesk::crypto {
namespace {

DynamicLibrary& libcrypto() {
  static DynamicLibrary lib({VESK_LIBCRYPTO_PATH,
#ifdef __APPLE__
                             "libcrypto.3.dylib",
#else
                             "libcrypto.so.3",
#endif
                             "libcrypto.so"});
  return lib;
}

template <class F>
Result<F> fn(const char* name) {
  void* sym = libcrypto().symbol(name);
  if (!sym) return Error("loading libcrypto: " + libcrypto().error());
  return reinterpret_cast<F>(sym);
}

}  // namespace

Result<std::string> sha256(std::string_view data) {
  using Digest = int (*)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  using SHA256 = const EVP_MD* (*)();
  auto digest = fn<Digest>("EVP_Digest");
  if (!digest.ok()) return digest.error();
  auto algorithm = fn<SHA256>("EVP_sha256");
  if (!algorithm.ok()) return algorithm.error();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if ((*digest)(data.data(), data.size(), md, &len, (*algorithm)(), nullptr) != 1)
    return Error("computing SHA-256");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

}  // namespace vesk::crypto
