/*
 * Lays out the stack's files in the home and compares installed files with the embedded ones.
 * Install runs in a fixed order: directories, config, embedded assets, override stub, state. The
 * config has to come before the assets because renderAsset puts its root domain into them. A dry
 * run takes the same path and fills the same summary, but each step stops short of writing.
 * CompareInstalled renders through the same function as Install, so both agree on what a file
 * should contain.
 */
#include "compose/installer.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "paths/paths.h"
#include "state/state.h"
#include "support/atomic_file.h"
#include "support/embed.h"
#include "support/fs.h"

namespace vesk::compose {

const std::string_view kComposeLocalStub =
    "# Compose local override file.\n"
    "# Add machine-specific Docker Compose overrides here; this file is never overwritten by vesk.\n";

namespace {

// stat follows symbolic links, so a link to a directory counts as one. A failed stat also yields
// false, which leaves it to the later mkdir to report the real cause.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether something is at path; only does-not-exist counts as absent.
Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return sys_error("stat", path, errno);
}

// One pass over the text, so a replacement never feeds a later pattern
// (a root domain such as "sms.test" would otherwise be rewritten twice).
std::string replaceAll(std::string_view text, const std::vector<std::pair<std::string, std::string>>& subs) {
  // At each position the first pattern in the list that matches wins; otherwise one byte is
  // copied. With "mail.test" mapped to "mail.dev.test", the scan resumes after the original nine
  // bytes and never looks at the inserted text. Patterns must not be empty, because an empty one
  // would match without moving i forward.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (const auto& [from, to] : subs) {
      if (text.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += text[i++];
  }
  return out;
}

// The config to render with, and whether its file was created or already there.
struct ConfigStep {
  config::Config cfg;
  Action action = Action::Skipped;
};

Result<ConfigStep> initConfig(const std::string& path, DryRun dryRun) {
  auto present = exists(path);
  if (!present) return present.error();
  if (*present) {
    auto cfg = config::Load(path);
    if (!cfg) return cfg.error();
    // An existing file is loaded but not rewritten, so the user's formatting survives a reinstall.
    return ConfigStep{*cfg, Action::Skipped};
  }
  config::Config cfg;
  if (dryRun == DryRun::No) {
    if (auto st = config::Save(path, cfg); !st) return st.error();
  }
  // Written is also returned in a dry run, where it means "would be written". The default config
  // is handed on either way, so the assets can be rendered before the file exists.
  return ConfigStep{cfg, Action::Written};
}

// Returns whether the state file was (or would be) created. An existing
// file must be readable: an empty or broken one is reported, not taken as
// installed and never replaced.
Result<bool> initState(const std::string& path, const std::string& lockPath, DryRun dryRun) {
  state::Manager m{path, lockPath};
  auto present = exists(path);
  if (!present) return present.error();
  if (*present) {
    // Without the lock, which would create state.json.lock in a dry run:
    // writes replace the file whole, so this sees a complete one.
    if (auto st = m.readUnlocked(); !st) return st.error().wrap("reading state");
    return false;
  }
  if (dryRun == DryRun::Yes) return true;
  // Read under the lock in case another process creates the file meanwhile.
  auto r = m.Read();
  if (!r) return r.error().wrap("reading state");
  // Writes back the state that Read returned and not a fresh default, so anything another process
  // saved in the meantime is kept.
  if (auto st = m.Write(r->state); !st) {
    r->lock.release();
    return st.error().wrap("writing default state");
  }
  return true;
}

void record(Summary& sum, const std::string& path, Action action) {
  (action == Action::Written ? sum.FilesWritten : sum.FilesSkipped).push_back(path);
}

}  // namespace

Result<Installer> NewDefaultInstaller() {
  Installer in;
  // Pairs each path lookup with the Installer field it fills and the text that explains a failure.
  // The table lets one loop handle them all; a new path needs a field and a row here.
  struct Step {
    Result<std::string> (*resolve)();
    std::string Installer::*field;
    const char* what;
  } steps[] = {
      {paths::Base, &Installer::VeskDir, "resolving vesk base dir"},
      {paths::Certs, &Installer::CertsDir, "resolving certs dir"},
      {paths::Data, &Installer::DataDir, "resolving data dir"},
      {paths::ComposeLocal, &Installer::ComposeLocalPath, "resolving compose local path"},
      {paths::Config, &Installer::ConfigPath, "resolving config path"},
      {paths::State, &Installer::StatePath, "resolving state path"},
      {paths::StateLock, &Installer::StateLockPath, "resolving state lock path"},
  };
  for (const auto& s : steps) {
    auto p = s.resolve();
    if (!p) return p.error().wrap(s.what);
    in.*s.field = std::move(*p);
  }
  return in;
}

// Only two assets depend on the root domain; the others are returned byte for byte. The patterns
// are the names as spelled in the embedded files, so renaming a host or certificate there means
// changing it here as well. For root domain "dev.test", "store.test" in compose.yml becomes
// "store.dev.test".
std::string renderAsset(std::string_view rel, std::string_view content, const config::Config& cfg) {
  if (rel == "compose.yml") {
    return replaceAll(content, {{"traefik.test", cfg.ServiceHost("traefik")},
                                {"store.test", cfg.ServiceHost("store")},
                                {"mail.test", cfg.ServiceHost("mail")},
                                {"sms.test", cfg.ServiceHost("sms")}});
  }
  if (rel == "traefik/dynamic/tls.yml") {
    return replaceAll(content, {{"traefik.test+3.pem", cfg.ServiceCertFile()},
                                {"traefik.test+3-key.pem", cfg.ServiceCertKeyFile()},
                                {"_wildcard.vesk.test+1.pem", cfg.ProjectWildcardCertFile()},
                                {"_wildcard.vesk.test+1-key.pem", cfg.ProjectWildcardCertKeyFile()}});
  }
  return std::string(content);
}

Result<std::vector<InstalledAsset>> CompareInstalled(const std::string& home, const config::Config& cfg) {
  std::vector<InstalledAsset> out;
  for (const auto& entry : embed::walk(embed::stack_assets())) {
    if (entry.is_dir) continue;
    // State is not given and keeps its default, Same; the checks below only change it to Missing
    // or Differs.
    InstalledAsset a{entry.path, fs::join(home, entry.path)};
    auto present = exists(a.Path);
    if (!present) return present.error();
    if (!*present) {
      a.State = AssetState::Missing;
    } else {
      auto existing = fs::read_file(a.Path);
      if (!existing) return existing.error();
      if (*existing != renderAsset(entry.path, entry.data, cfg)) a.State = AssetState::Differs;
    }
    out.push_back(std::move(a));
  }
  return out;
}

FileStep Installer::writeFile(const std::string& target, std::string_view content, Force force,
                              DryRun dryRun) const {
  return install::WriteFile(target, content, force, dryRun, "the embedded version");
}

Result<FileStep> Installer::writeStub(DryRun dryRun) const {
  FileStep step;
  step.report.Path = ComposeLocalPath;
  auto present = exists(ComposeLocalPath);
  if (!present) return present.error();
  // Existence alone decides; the content is not compared, since the user is expected to edit this
  // file.
  if (*present) {
    step.report.Status = kStatusUpToDate;
    return step;
  }
  step.action = Action::Written;
  if (dryRun == DryRun::Yes) {
    step.report.Status = kStatusWouldWrite;
    return step;
  }
  if (auto st = fs::write_file_atomic(ComposeLocalPath, kComposeLocalStub, 0644); !st)
    return st.error().wrap("writing stub " + ComposeLocalPath);
  step.report.Status = kStatusWritten;
  return step;
}

// A hard failure returns no summary and does not undo earlier steps. Running again is the way to
// continue: existing directories, config, stub and state are accepted as they are.
InstallResult Installer::Install(Force force, DryRun dryRun) const {
  Summary sum;
  auto ensureDir = [&](const std::string& dir) -> Status {
    if (isDir(dir)) return {};
    if (dryRun == DryRun::No) {
      if (auto st = fs::mkdir_all(dir, 0755); !st) return st.error().wrap("creating directory " + dir);
    }
    // Also recorded in a dry run, so the list then names the directories that would be created.
    sum.DirsCreated.push_back(dir);
    return {};
  };
  auto fail = [](Error e) { return InstallResult{std::nullopt, std::move(e)}; };

  for (const std::string* dir : {&VeskDir, &CertsDir, &DataDir}) {
    if (auto st = ensureDir(*dir); !st) return fail(st.error());
  }

  auto conf = initConfig(ConfigPath, dryRun);
  if (!conf) return fail(conf.error().wrap("initialising config"));
  std::string_view confStatus = conf->action == Action::Skipped ? kStatusUpToDate
                                : dryRun == DryRun::Yes         ? kStatusWouldWrite
                                                                : kStatusWritten;
  sum.FileReports.push_back({ConfigPath, std::string(confStatus)});
  record(sum, ConfigPath, conf->action);
  sum.ConfigInit = conf->action == Action::Written;

  std::vector<std::string> conflicts;
  for (const auto& entry : embed::walk(embed::stack_assets())) {
    std::string target = fs::join(VeskDir, entry.path);
    if (entry.is_dir) {
      if (auto st = ensureDir(target); !st) return fail(st.error());
      continue;
    }
    std::string content = renderAsset(entry.path, entry.data, conf->cfg);
    FileStep step = writeFile(target, content, force, dryRun);
    // The report is added before the status is checked, so a refused file still appears in
    // FileReports although it enters neither FilesWritten nor FilesSkipped.
    sum.FileReports.push_back(step.report);
    if (!step.status) {
      // A real install stops at the first refused file. A dry run notes the message and goes on,
      // so the user sees every conflict at once.
      if (dryRun == DryRun::No) return fail(step.status.error().wrap("installing " + target));
      conflicts.push_back(step.status.error().message());
      continue;
    }
    record(sum, target, step.action);
  }

  auto stub = writeStub(dryRun);
  if (!stub) return fail(stub.error().wrap("installing compose.local.yml"));
  sum.FileReports.push_back(stub->report);
  record(sum, ComposeLocalPath, stub->action);

  auto stateInit = initState(StatePath, StateLockPath, dryRun);
  if (!stateInit) return fail(stateInit.error().wrap("initialising state"));
  sum.StateInit = *stateInit;

  // Stays a success unless a dry run collected conflicts, which are then joined with one message
  // per line.
  Status status;
  if (!conflicts.empty()) {
    std::string msg;
    for (const auto& c : conflicts) msg += (msg.empty() ? "" : "\n") + c;
    status = Error(msg);
  }
  return {std::move(sum), std::move(status)};
}

}  // namespace vesk::compose
