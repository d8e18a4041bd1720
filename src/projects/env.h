#pragma once
// Reading the env file a project's (or fork's) containers run with, and
// choosing between the project's and a fork's.
#include <map>
#include <string>
#include <string_view>

#include "projects/identity.h"
#include "support/error.h"

namespace vesk::projects {

// KEY=VALUE lines split at the first '=', taken as they are: no trimming,
// quotes kept, no comments or expansion; lines without '=' are skipped, the
// last of repeated keys wins, a CR before the LF is dropped, and a line of
// more than 65535 bytes fails the read.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path);
// The same rules over the file's text; path only names it in errors.
Result<std::map<std::string, std::string>> parseEnvFile(std::string_view text, const std::string& path);

// Whether target lies at or below base: by spelling, else (both absolute)
// by the directories themselves, whatever links or case led to them.
bool pathContains(const std::string& base, const std::string& target);

// The absolute form of pathFlag when set, else the working directory;
// empty on failure.
std::string projectPathOrWorkingDir(const std::string& pathFlag);

struct ProjectEnv {
  std::string EnvFile;
  std::string ForkID;  // empty: the project's own
};

// The env file of the fork whose directory contains the checkout or the
// given directory, else the project's central one.
Result<ProjectEnv> currentProjectEnv(const Identity& identity, const std::string& pathFlag);

struct CurrentEnv {
  std::map<std::string, std::string> Values;
  std::string ForkID;  // empty: the project's own
};
// The env file of the project or fork around start (the --path value; the
// working directory when empty), read; each step's error unchanged.
Result<CurrentEnv> readCurrentProjectEnv(const std::string& start);

// The value of key, or "<key> is not configured for this project" when it
// is absent or empty.
Result<std::string> configuredValue(const CurrentEnv& env, const std::string& key);

// A connection URL as the project's containers use it (host db on the
// shared network) made to work inside the db container itself, where the
// server listens on localhost: the first "@db:5432/" becomes
// "@localhost:5432/"; any other host is left alone.
std::string databaseURLInsideDB(std::string url);

}  // namespace vesk::projects
