#pragma once
// What the two installers (the shared stack's files, the agent skills) have
// in common: their switches, the report of one file, and the step that
// writes one file. Identical files are left alone, differing ones refused
// unless forced, and a dry run writes nothing.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/atomic_file.h"
#include "support/error.h"

namespace vesk::install {

enum class Force { No, Yes };
enum class DryRun { No, Yes };

// Report statuses.
inline constexpr std::string_view kStatusWritten = "written";
inline constexpr std::string_view kStatusWouldWrite = "would write";
inline constexpr std::string_view kStatusUpToDate = "up to date";
inline constexpr std::string_view kStatusWouldConflict = "would conflict";

struct FileReport {
  std::string Path;
  std::string Status;
};

// Which list of a summary a file step's path goes to.
enum class Action { Written, Skipped };

struct FileStep {
  Action action = Action::Skipped;
  FileReport report;
  Status status;
};

// Creates or replaces target (and its missing parent directories) with
// content. A differing file without force fails with "<target> already
// exists and differs from <original> (use --force to overwrite)"; the
// report is kept in every case. A written file gets mode (less the umask
// unless how says Exactly), or keeps the mode of the file it replaces.
FileStep WriteFile(const std::string& target, std::string_view content, Force force, DryRun dryRun,
                   std::string_view original, mode_t mode = 0644,
                   fs::NewMode how = fs::NewMode::KeepExisting);

}  // namespace vesk::install
