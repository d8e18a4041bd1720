#include <cstdint>

#include "forks/forks.h"
#include "postgres/admin.h"
#include "support/crypto.h"

namespace vesk::forks {
namespace {

constexpr size_t kMaxSlug = 48;
constexpr size_t kHashDigits = 6;

// The code point of the UTF-8 sequence at s[i] and its length; a byte that
// starts no valid sequence is one code point of its own that no letter is.
struct Decoded {
  char32_t cp;
  size_t len;
};
Decoded decode(std::string_view s, size_t i) {
  constexpr Decoded invalid{0xFFFD, 1};
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len;
  char32_t cp, min;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (i + len > s.size()) return invalid;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len};
}

// The lower-case form of a code point as far as a-z is concerned: only
// A-Z, the Kelvin sign (to "k") and the capital I with dot above (to "i"
// and a combining dot) lower-case to anything in a-z. Everything else
// outside a-z and 0-9 separates.
std::u32string lowered(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return std::u32string(1, cp - 'A' + 'a');
  if (cp == 0x212A) return U"k";
  if (cp == 0x0130) return U"i\u0307";
  return std::u32string(1, cp);
}

}  // namespace

Result<std::string> forkID(std::string_view name) {
  std::string slug;
  bool pendingDash = false;
  for (size_t i = 0; i < name.size();) {
    Decoded d = decode(name, i);
    i += d.len;
    for (char32_t c : lowered(d.cp)) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (pendingDash && !slug.empty()) slug += '-';
        pendingDash = false;
        slug += static_cast<char>(c);
      } else {
        pendingDash = true;
      }
    }
  }
  if (slug.empty()) return Error("fork id must contain letters or numbers");
  if (slug.size() > kMaxSlug) {
    slug.resize(kMaxSlug);
    while (slug.back() == '-') slug.pop_back();
  }
  VESK_TRY_ASSIGN(std::string digest, crypto::sha256(name));
  return slug + "-" + crypto::hex(digest).substr(0, kHashDigits);
}

std::string postgresName(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  if (out.size() > postgres::kMaxNameBytes) out.resize(postgres::kMaxNameBytes);
  return out;
}

}  // namespace vesk::forks
