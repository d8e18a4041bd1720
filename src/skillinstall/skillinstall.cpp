/*
 * Writes a tree of embedded documents below a coding agent's skills directory and collects what
 * happened in a Summary. TargetDir turns a provider name into a directory under the user's home,
 * and Install takes such a directory, makes sure it exists and walks the tree. Directories go
 * through ensureDir and files through install::WriteFile, with stampSkillVersion applied to each
 * SKILL.md on the way. The summary is filled step by step and returned beside the status.
 */
#include "skillinstall/skillinstall.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "support/fs.h"
#include "support/home_dir.h"
#include "support/quote.h"

namespace vesk::skillinstall {
namespace {

struct ProviderDir {
  std::string_view provider;
  std::string_view dir;  // below the user's home directory
};

// The error text in TargetDir lists these names by hand, so a new entry needs adding there too.
constexpr ProviderDir kProviderDirs[] = {
    {"pi", ".pi/agent/skills"},
    {"opencode", ".config/opencode/skills"},
    {"claude", ".claude/skills"},
    {"codex", ".codex/skills"},
};

// Creates dir (and its parents) unless it is already a directory; a dry run
// only records it.
Status ensureDir(const std::string& dir, DryRun dryRun, Summary& sum) {
  struct stat st {};
  // stat follows links, so a symlink to a directory is accepted as a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error(dir + " exists and is not a directory");
  }
  // Only ENOENT means that the directory is absent. Another error, such as a denied search of a
  // parent, leaves that open and is returned.
  if (errno != ENOENT) return sys_error("stat", dir, errno).wrap("checking directory " + dir);
  if (dryRun == DryRun::No) {
    if (auto st2 = fs::mkdir_all(dir, 0755); !st2) return st2.error().wrap("creating directory " + dir);
  }
  // Only dir itself is listed, even when mkdir_all had to create parents as well.
  sum.DirsCreated.push_back(dir);
  return {};
}

}  // namespace

Result<std::string> TargetDir(std::string_view provider) {
  for (const auto& p : kProviderDirs) {
    if (p.provider != provider) continue;
    // Looked up only after a match, so an unknown provider is reported as such even when the home
    // directory cannot be resolved.
    auto home = user_home_dir();
    if (!home) return home.error().wrap("resolving user home directory");
    return fs::join(*home, p.dir);
  }
  return Error("unsupported skill target " + quote(provider) + " (expected pi, opencode, claude, or codex)");
}

std::string stampSkillVersion(std::string_view content, std::string_view version) {
  std::string stamp = "<!-- Installed by vesk " + std::string(version) + ". -->\n\n";
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  if (content.starts_with(kOpen)) {
    // In "---\nname: x\n---\nBody" the closing mark is found at 11 and is 5 long, so end is 16 and
    // the stamp goes right before "Body". Without a closing mark the text counts as having no
    // front matter.
    if (auto at = content.find(kClose, kOpen.size()); at != std::string_view::npos) {
      size_t end = at + kClose.size();
      return std::string(content.substr(0, end)) + stamp + std::string(content.substr(end));
    }
  }
  return stamp + std::string(content);
}

InstallResult Install(std::string_view provider, const std::vector<embed::File>& tree, const std::string& targetDir,
                      std::string_view version, Force force, DryRun dryRun) {
  InstallResult res;
  Summary& sum = res.summary;
  sum.Provider = provider;
  sum.TargetDir = targetDir;
  sum.Version = version;

  if (auto st = ensureDir(targetDir, dryRun, sum); !st) {
    res.status = st;
    return res;
  }
  for (const auto& entry : embed::walk(tree)) {
    std::string dest = fs::join(targetDir, entry.path);
    if (entry.is_dir) {
      if (auto st = ensureDir(dest, dryRun, sum); !st) {
        res.status = st;
        return res;
      }
      continue;
    }
    std::string_view base = entry.path;
    // Keeps what follows the last slash, so a SKILL.md is stamped at whatever depth it lies.
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    std::string content = base == "SKILL.md" ? stampSkillVersion(entry.data, version) : std::string(entry.data);
    install::FileStep step = install::WriteFile(dest, content, force, dryRun, "the embedded skill");
    // Stored before the status is checked, so the report of the file that stopped the run is in
    // the summary too.
    sum.FileReports.push_back(step.report);
    if (!step.status) {
      res.status = step.status;
      return res;
    }
    (step.action == install::Action::Written ? sum.FilesWritten : sum.FilesSkipped).push_back(dest);
  }
  return res;
}

}  // namespace vesk::skillinstall
