#pragma once
// JSON encoding with the program's conventions: keys in insertion order,
// '<' '>' '&' escaped as \u003c \u003e \u0026, two- or four-space indentation.
#include <nlohmann/json.hpp>
#include <string>

namespace vesk::json {

using Value = nlohmann::ordered_json;

enum class Layout { Compact, Indent2, Indent4 };

// The encoded document without a trailing newline.
std::string encode(const Value& value, Layout layout);

// A library exception's message without its "[json.exception.<kind>.<id>] " tag.
std::string exceptionText(const std::exception& e);

// Parses text; the error message is a short description of the fault.
bool parse(const std::string& text, Value& out, std::string& error);

}  // namespace vesk::json
