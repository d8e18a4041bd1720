#include "forks/forks.h"
#include "postgres/admin.h"
#include "support/crypto.h"
#include "support/strings.h"

namespace vesk::forks {
namespace {

constexpr size_t kMaxSlug = 48;
constexpr size_t kHashDigits = 6;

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
    auto [rune, len] = strings::first_rune(name.substr(i));
    i += len;
    for (char32_t c : lowered(rune)) {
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
