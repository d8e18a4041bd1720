#pragma once
// Double-quoted string literals with backslash escapes, as the conventional
// "%q" verb writes them: printable runes kept, the rest escaped.
#include <string>
#include <string_view>

namespace vesk {

std::string quote(std::string_view s);
// A single byte as a quoted character literal: 'p'.
std::string quote_char(char c);

}  // namespace vesk
