#pragma once
// JSON encoding with the program's conventions: keys in insertion order,
// '<' '>' '&' escaped as \u003c \u003e \u0026, two- or four-space indentation.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk::json {

using Value = nlohmann::ordered_json;

enum class Layout { Compact, Indent2, Indent4 };

// The encoded document without a trailing newline.
std::string encode(const Value& value, Layout layout);

// A library exception's message without its "[json.exception.<kind>.<id>] "
// tag and without the input it quotes: a syntax error gives its line and
// column, never the bytes there.
std::string exceptionText(const std::exception& e);

// Parses text; the error message is exceptionText's.
bool parse(std::string_view text, Value& out, std::string& error);

}  // namespace vesk::json
