/*
 * Writes one file in a fixed sequence of checks: read the target, create it if missing, leave it
 * if identical, refuse or overwrite it if different. The outcome goes into the returned FileStep.
 */
#include "support/install_step.h"

#include "support/atomic_file.h"
#include "support/fs.h"

namespace vesk::install {

FileStep WriteFile(const std::string& target, std::string_view content, Force force, DryRun dryRun,
                   std::string_view original, mode_t mode, fs::NewMode how) {
  FileStep step;
  step.report.Path = target;
  // Shared ending for creating and overwriting; a dry run also counts as Written here, so only the
  // report status tells the two apart.
  auto write = [&](const char* what) {
    step.action = Action::Written;
    if (dryRun == DryRun::Yes) {
      step.report.Status = kStatusWouldWrite;
      return;
    }
    if (auto st = fs::write_file_atomic(target, content, mode, how); !st) {
      step.status = st.error().wrap(what + target);
      return;
    }
    step.report.Status = kStatusWritten;
  };

  auto existing = fs::read_file(target);
  if (!existing) {
    // Only a missing target leads to creation; other read errors end the step before anything is
    // touched.
    if (!existing.error().is_not_exist()) {
      step.status = existing.error().wrap("reading existing " + target);
      return step;
    }
    if (dryRun == DryRun::No) {
      std::string parent = fs::dir_name(target);
      if (auto st = fs::mkdir_all(parent, 0755); !st) {
        step.status = st.error().wrap("creating directory " + parent);
        return step;
      }
    }
    write("writing ");
    return step;
  }
  // Compared before force is looked at, so identical content is not rewritten even when forced.
  if (*existing == content) {
    step.report.Status = kStatusUpToDate;
    return step;
  }
  if (force == Force::No) {
    step.report.Status = kStatusWouldConflict;
    step.status = Error(target + " already exists and differs from " + std::string(original) +
                        " (use --force to overwrite)");
    return step;
  }
  write("overwriting ");
  return step;
}

}  // namespace vesk::install
