#pragma once
// Installs the embedded agent skill documents into a coding agent's skills
// directory, each SKILL.md stamped with the installing program's version.
#include <string>
#include <string_view>
#include <vector>

#include "support/embed.h"
#include "support/error.h"
#include "support/install_step.h"

namespace vesk::skillinstall {

using install::DryRun;
using install::Force;
using FileReport = install::FileReport;

struct Summary {
  std::string Provider;
  std::string TargetDir;
  std::string Version;
  std::vector<std::string> DirsCreated;
  std::vector<std::string> FilesWritten;
  std::vector<std::string> FilesSkipped;
  std::vector<FileReport> FileReports;
};

// The summary is always there, so a failed run can show how far it got.
struct InstallResult {
  Summary summary;
  Status status;
};

// The provider's skills directory below the user's home directory.
Result<std::string> TargetDir(std::string_view provider);

// Installs tree below targetDir, walking it in lexical order and stopping
// at the first failure or conflict, in a dry run too.
InstallResult Install(std::string_view provider, const std::vector<embed::File>& tree, const std::string& targetDir,
                      std::string_view version, Force force, DryRun dryRun);

// content with "<!-- Installed by vesk <version>. -->" and an empty line as
// the first lines of its body: after a YAML front matter, else in front.
std::string stampSkillVersion(std::string_view content, std::string_view version);

}  // namespace vesk::skillinstall
