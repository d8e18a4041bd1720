/*
 * Splits, trims, lower-cases and encodes text without consulting the locale. split and trim_space
 * return views into the caller's bytes, which must outlive them, while the other string helpers
 * return copies. trim_space relies on first_rune to recognise white space at both ends, and
 * last_lines trims before it counts.
 */
#include "support/strings.h"

namespace vesk::strings {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::pair<char32_t, size_t> first_rune(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {b, 1};
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up cannot start a rune and give 0.
  size_t n = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || n > s.size()) return {0xFFFD, 1};
  // The shift drops the length bits: for n = 3 the mask is 0x0F.
  char32_t r = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (c & 0x3F);
  }
  // Overlong forms (a space hidden in two bytes) and surrogates are not
  // valid UTF-8.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    // When no separator is left, at is npos and substr takes the whole rest as the last piece.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = first_rune(s);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Back up over continuation bytes to the start of the last rune.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [r, n] = first_rune(s.substr(start));
    // The decoded rune must reach exactly to the end. In a space followed by a stray 0x80, the
    // back-up lands on the space, whose length 1 falls short, so trimming stops.
    if (start + n != s.size() || !isSpaceRune(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string percent_encode(std::string_view s, Slash slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within kHex for bytes above 0x7F; 0xE9 gives %E9.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (slash == Slash::Keep && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string last_lines(std::string_view output, size_t count) {
  std::string_view text = trim_space(output);
  size_t start = text.size();
  // Walks back to just after the count-th newline from the end: "a\nb\nc" with count 2 stops at 2
  // and gives "b\nc". With fewer lines start reaches 0 and the whole text is returned.
  for (size_t seen = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

}  // namespace vesk::strings
