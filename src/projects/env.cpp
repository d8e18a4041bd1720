/*
 * Finds the env file that applies to a directory and reads single values from it.
 * readCurrentProjectEnv runs the whole path: it resolves the project, lets currentProjectEnv
 * prefer a fork whose directory contains the place, and parses the chosen file into a map that
 * configuredValue then queries. The file is read anew on each such call.
 */
#include "projects/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "paths/paths.h"
#include "projects/migrate.h"
#include "support/fs.h"

namespace vesk::projects {
namespace {

constexpr size_t kMaxEnvLine = 65535;

// The parts are views into cleaned, which must outlive them. "/srv/app" gives srv and app; "/" and
// "." give none.
std::vector<std::string_view> components(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (j > i && cleaned.substr(i, j - i) != ".") out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::string>> readEnvFile(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text.ok()) return text.error().wrap("reading Vesk env file");
  return parseEnvFile(*text, path);
}

Result<std::map<std::string, std::string>> parseEnvFile(std::string_view text, const std::string& path) {
  std::map<std::string, std::string> out;
  std::string_view rest = text;
  size_t lineNo = 0;
  while (!rest.empty()) {
    ++lineNo;
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Measured before the CR is dropped, so 65535 bytes followed by CR LF already fail.
    if (line.size() > kMaxEnvLine)
      return Error(path + ": line " + std::to_string(lineNo) + " is longer than " + std::to_string(kMaxEnvLine) +
                   " bytes");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Assigning through the index lets a repeated key overwrite the earlier value; "A=b=c" stores
    // "b=c" under A.
    out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

bool pathContains(const std::string& base, const std::string& target) {
  std::string b = fs::clean(base), t = fs::clean(target);
  if (b.starts_with('/') != t.starts_with('/')) return false;
  auto bc = components(b), tc = components(t);
  // Comparing whole components keeps /srv/app from containing /srv/application. The ".." test
  // matters for a base of ".", which has no components and would otherwise match "../x", a path
  // above it.
  bool lexical = tc.size() >= bc.size() && std::equal(bc.begin(), bc.end(), tc.begin()) &&
                 (tc.size() == bc.size() || tc[bc.size()] != "..");
  return lexical || fs::dir_contains(b, t);
}

std::string projectPathOrWorkingDir(const std::string& pathFlag) {
  auto abs = fs::absolute(pathFlag.empty() ? "." : pathFlag);
  return abs.ok() ? *abs : "";
}

Result<ProjectEnv> currentProjectEnv(const Identity& identity, const std::string& pathFlag) {
  VESK_TRY_ASSIGN(state::Manager store, stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  // The state is already in memory and nothing is written back, so the lock need not be held
  // during the path checks.
  locked.lock.release();
  std::string here = projectPathOrWorkingDir(pathFlag);
  for (const auto& [id, fork] : locked.state.Forks) {
    if (pathContains(fork.Path, identity.Path) || pathContains(fork.Path, here))
      return ProjectEnv{fs::join(fork.ConfigDir, "env"), id};
  }
  // Whether the file exists is not checked here; a missing one shows up as an error in
  // readEnvFile.
  VESK_TRY_ASSIGN(std::string env, paths::ProjectEnv(identity.Name));
  return ProjectEnv{env, ""};
}

Result<CurrentEnv> readCurrentProjectEnv(const std::string& start) {
  VESK_TRY_ASSIGN(Identity identity, resolveProjectIdentity(start));
  VESK_TRY_ASSIGN(ProjectEnv env, currentProjectEnv(identity, start));
  VESK_TRY_ASSIGN(auto values, readEnvFile(env.EnvFile));
  return CurrentEnv{std::move(values), env.ForkID};
}

Result<std::string> configuredValue(const CurrentEnv& env, const std::string& key) {
  auto it = env.Values.find(key);
  if (it == env.Values.end() || it->second.empty()) return Error(key + " is not configured for this project");
  return it->second;
}

std::string databaseURLInsideDB(std::string url) {
  constexpr std::string_view from = "@db:5432/", to = "@localhost:5432/";
  // The leading "@" and the port are part of the match, so "@mydb:5432/" and "@db:5433/" stay as
  // they are.
  if (auto at = url.find(from); at != std::string::npos) url.replace(at, from.size(), to);
  return url;
}

}  // namespace vesk::projects
