/*
 * Finds the home directory from the environment or the password database, and shortens paths under
 * it by comparing spelling alone.
 */
#include "support/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "support/fs.h"

namespace vesk {

Result<std::string> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return Error("$HOME is not defined");
}

std::string tilde_path(std::string_view path) {
  auto home = user_home_dir();
  // A home of "/" or a relative one would turn every path into "~/...".
  if (!home || home->empty() || home->front() != '/') return std::string(path);
  // Cleaning drops a trailing slash, so a home of "/home/u/" still matches "/home/u/x".
  std::string h = fs::clean(*home);
  if (h == "/") return std::string(path);
  if (path == h) return "~";
  // The next character must be a slash: with home "/home/u", "/home/u/x" becomes "~/x" but
  // "/home/user" is unchanged.
  if (path.size() > h.size() && path.substr(0, h.size()) == h && path[h.size()] == '/')
    return "~" + std::string(path.substr(h.size()));
  return std::string(path);
}

}  // namespace vesk
