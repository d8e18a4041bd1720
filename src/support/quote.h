#pragma once
// Double-quoted string literals with backslash escapes, as the conventional
// "%q" verb writes them: printable runes kept, the rest escaped.
#include <string>
#include <string_view>

namespace vesk {

std::string quote(std::string_view s);
// s itself when every rune of it is printable, else quote(s): text for a
// terminal line in which a name can never hide an escape sequence.
std::string printable_or_quoted(std::string_view s);
// A single byte as a quoted character literal: 'p'.
std::string quote_char(char c);

}  // namespace vesk
