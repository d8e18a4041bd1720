/*
 * Turns bytes into quoted or terminal-ready text. Strings are walked rune by rune: decode_rune
 * reads one, printable decides whether it may stand as it is, and append_escaped writes the
 * others. Bytes that are not valid UTF-8 are escaped singly, so no input is rejected.
 */
#include "support/quote.h"

#include <cstdint>
#include <cstdio>

namespace vesk {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid byte.
size_t decode_rune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  uint32_t min;
  if ((b & 0xE0) == 0xC0) {
    // The lead byte gives the length and top bits, and min is the smallest value that needs that
    // length. C3 A9 starts with r = 3 and ends as (3 << 6) | 0x29 = 0xE9.
    n = 2, r = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, r = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, r = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, such as C0 AF for '/', along with surrogates and values past the
  // Unicode range.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII runes that are not graphic: controls, format characters,
// separators other than the ASCII space, private use and non-characters.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

void append_hex(std::string& out, const char* prefix, uint32_t v, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, width, v);
  out += buf;
}

void append_escaped(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    append_hex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    append_hex(out, "\\u", r, 4);
  } else {
    append_hex(out, "\\U", r, 8);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decode_rune(s, i, r);
    if (n == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      // Moves on by one byte only, so a valid rune right after a bad byte is still recognised.
      ++i;
      continue;
    }
    if (r != '"' && r != '\\' && printable(r)) {
      out.append(s.substr(i, n));
    } else {
      append_escaped(out, r, '"');
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quote_char(char c) {
  std::string out = "'";
  auto r = static_cast<unsigned char>(c);
  if (r != '\'' && r != '\\' && r >= 0x20 && r < 0x7F) {
    out += c;
  } else if (r >= 0x80 && printable(r)) {
    // A byte above ASCII names the rune of that value.
    out += static_cast<char>(0xC0 | (r >> 6));
    // Two bytes are enough up to 0xFF: 0xE9 becomes C3 A9.
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    append_escaped(out, r, '\'');
  }
  out += '\'';
  return out;
}

std::string printable_or_quoted(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decode_rune(s, i, r);
    // One bad rune quotes the whole string. Quotes and backslashes are printable, so a"b comes
    // back unchanged.
    if (n == 0 || !printable(r)) return quote(s);
    i += n;
  }
  return std::string(s);
}

}  // namespace vesk
