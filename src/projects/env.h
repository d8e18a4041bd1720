#pragma once
// Reading the env file a project's (or fork's) containers run with, and
// choosing between the project's and a fork's.
#include <map>
#include <string>

#include "projects/identity.h"
#include "support/error.h"

namespace vesk::projects {

// KEY=VALUE lines split at the first '=', taken as they are: no trimming,
// quotes kept, no comments or expansion; lines without '=' are skipped, the
// last of repeated keys wins, a CR before the LF is dropped, and a line of
// more than 65535 bytes fails the read.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path);

// Whether target lies at or below base, compared lexically.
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

}  // namespace vesk::projects
