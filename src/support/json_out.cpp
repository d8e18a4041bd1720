#include "support/json_out.h"

namespace vesk::json {

std::string encode(const Value& value, Layout layout) {
  int indent = layout == Layout::Compact ? -1 : layout == Layout::Indent2 ? 2 : 4;
  std::string raw = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  // These characters can only occur inside strings, so a plain pass is safe.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// What the parser says it expected (the lexer's token names).
bool isTokenName(std::string_view s) {
  static constexpr std::string_view kNames[] = {
      "<uninitialized>", "true literal", "false literal", "null literal",  "string literal", "number literal",
      "'['",             "'{'",          "']'",           "'}'",           "':'",            "','",
      "<parse error>",   "end of input", "'[', '{', or a literal",         "unknown token"};
  for (auto n : kNames)
    if (s == n) return true;
  return false;
}

}  // namespace

std::string exceptionText(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  // The library quotes the input where it stopped, which may be a password
  // from the file; the line and column say where to look instead.
  constexpr std::string_view kLastRead = "; last read: '", kExpected = "; expected ";
  if (auto at = what.find(kLastRead); at != std::string::npos) {
    std::string tail;
    if (auto exp = what.rfind(kExpected); exp != std::string::npos && exp > at &&
                                          isTokenName(std::string_view(what).substr(exp + kExpected.size())))
      tail = what.substr(exp);
    what = what.substr(0, at) + tail;
  }
  if (what.rfind("number overflow parsing '", 0) == 0) what = "number overflow";
  return what;
}

bool parse(std::string_view text, Value& out, std::string& error) {
  try {
    out = Value::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = exceptionText(e);
    return false;
  }
}

}  // namespace vesk::json
