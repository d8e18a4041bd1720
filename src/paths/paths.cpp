#include "paths/paths.h"

#include <cstdlib>

#include "support/fs.h"
#include "support/home_dir.h"
#include "support/quote.h"

namespace vesk::paths {
namespace {

// A variable that is set but empty counts as unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<std::string> file(std::string_view name) {
  auto base = Base();
  if (!base) return base.error();
  return fs::join(*base, name);
}

Result<std::string> subdir(std::string_view name) { return file(name); }

Result<std::string> projectPath(std::string_view name, std::string_view leaf) {
  if (auto st = validateProjectName(name); !st) return st.error();
  auto dir = Projects();
  if (!dir) return dir.error();
  std::string p = fs::join(*dir, name);
  return leaf.empty() ? p : fs::join(p, leaf);
}

}  // namespace

Result<std::string> Base() {
  // A relative home would move with the working directory, and a '~' that
  // no shell expanded would become a directory of that name.
  if (std::string v = env("VESK_HOME"); !v.empty()) {
    if (v.front() != '/') return Error("VESK_HOME must be an absolute path, got " + quote(v));
    return fs::clean(v);
  }
  // The XDG rules make a relative value invalid: it is ignored.
  if (std::string x = env("XDG_CONFIG_HOME"); !x.empty() && x.front() == '/') return fs::join(x, "vesk");
  auto home = user_home_dir();
  if (!home) return home.error().wrap("resolving user home directory");
  return fs::join(*home, ".config/vesk");
}

Result<std::string> Config() { return file("config.json"); }
Result<std::string> State() { return file("state.json"); }
Result<std::string> StateLock() { return file("state.json.lock"); }
Result<std::string> Compose() { return file("compose.yml"); }
Result<std::string> ComposeLocal() { return file("compose.local.yml"); }
Result<std::string> StackUp() { return file("stack-up.json"); }
Result<std::string> Certs() { return subdir("certs"); }
Result<std::string> Data() { return subdir("data"); }
Result<std::string> Projects() { return subdir("projects"); }

Result<std::string> StackCerts() {
  std::string set = env("VESK_CERTS_DIR");
  if (set.empty()) return Certs();
  if (set.front() == '/') return fs::clean(set);
  return file(set);
}

Result<std::string> Project(std::string_view name) { return projectPath(name, ""); }
Result<std::string> ProjectEnv(std::string_view name) { return projectPath(name, "env"); }
Result<std::string> ProjectCompose(std::string_view name) {
  return projectPath(name, "compose.vesk.yml");
}

Status validateProjectName(std::string_view name) {
  if (name.empty()) return Error("project name cannot be empty");
  // A NUL would cut the name short wherever it reaches a C string.
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return Error("invalid project name " + quote(name));
  // Compose's own rule for project names. It also keeps names that differ
  // only in case apart on file systems that fold case.
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = allowed(name.front());
  for (char c : name) ok = ok && (allowed(c) || c == '-' || c == '_');
  if (!ok)
    return Error("invalid project name " + quote(name) +
                 ": use lower-case letters, digits, '-' and '_', starting with a letter or digit");
  return {};
}

}  // namespace vesk::paths
