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

std::string exceptionText(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    if (auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

bool parse(const std::string& text, Value& out, std::string& error) {
  try {
    out = Value::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = exceptionText(e);
    return false;
  }
}

}  // namespace vesk::json
