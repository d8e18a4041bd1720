/*
 * Words errno values as error messages and keeps the number in the Error beside the text.
 */
#include "support/error.h"

#include <cctype>
#include <cstring>

namespace vesk {

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  // strerror capitalises; the conventional wrapped form is lower case.
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    // A second capital suggests an acronym: "No such" becomes "no such", but a text starting with
    // "RPC" keeps its case.
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Error sys_error(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  msg += errno_text(err);
  return Error(std::move(msg), err);
}

}  // namespace vesk
