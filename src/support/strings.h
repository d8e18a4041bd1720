#pragma once
// Text helpers shared by every package.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::strings {

// The rune that starts s (not empty) and its length in bytes; an invalid,
// overlong or truncated sequence gives U+FFFD and one byte.
std::pair<char32_t, size_t> first_rune(std::string_view s);
// The pieces of s between each sep; "" gives one empty piece, "a." two.
std::vector<std::string_view> split(std::string_view s, char sep);
// s without leading and trailing white space, Unicode's included (no-break
// space, ideographic space, line separator...), read as UTF-8.
std::string_view trim_space(std::string_view s);
// ASCII letters lower-cased; every other byte kept.
std::string to_lower(std::string_view s);
// The last count lines of output, trimmed (a tool's closing error lines).
std::string last_lines(std::string_view output, size_t count);

enum class Slash { Encode, Keep };
// RFC 3986 percent-encoding: every byte but the unreserved ones
// (letters, digits, - . _ ~) as %XX in upper-case hex.
std::string percent_encode(std::string_view s, Slash slash = Slash::Encode);

}  // namespace vesk::strings
