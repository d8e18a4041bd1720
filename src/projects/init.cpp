#include "projects/init.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "minio/minio.h"
#include "paths/paths.h"
#include "postgres/provision.h"
#include "projects/compose_files.h"
#include "projects/env.h"
#include "projects/files.h"
#include "projects/identity.h"
#include "projects/migrate.h"
#include "support/fs.h"
#include "support/quote.h"

namespace vesk::projects {
namespace {

// Postgres truncates longer identifiers, which would make two names one.

constexpr const char* kGenerated = "what vesk project init generates";

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A checkout file init writes only when it is missing or lacks lines: it
// is the user's, so it is never refused or replaced.
install::FileReport checkoutFileReport(const std::string& path, bool current, install::DryRun dryRun) {
  if (current) return {path, std::string(install::kStatusUpToDate)};
  return {path, std::string(dryRun == install::DryRun::Yes ? install::kStatusWouldWrite : install::kStatusWritten)};
}

// A file of the cloned checkout that init reads or writes: a link there
// could point anywhere the user can write.
Status refuseLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return Error(fmt::format("{} is a symbolic link; vesk writes only regular files in the checkout", path));
  return {};
}

// Writes a checkout file through a descriptor opened without following a
// link, so a link made after the check is not written through either.
Status writeCheckoutFile(const std::string& path, const std::string& text) {
  VESK_TRY(refuseLink(path));
  std::string tmp = path + ".vesk-tmp";
  ::unlink(tmp.c_str());
  fs::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error(fmt::format("writing {}: {}", path, std::strerror(errno)), errno);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Error(fmt::format("writing {}: {}", path, std::strerror(err)), err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(fmt::format("writing {}: {}", path, std::strerror(err)), err);
  }
  return {};
}

// The project another checkout of the same repository joined as.
std::optional<std::string> worktreeProject(const std::string& dir, const state::State& st) {
  std::string common = gitCommonDir(dir);
  if (common.empty()) return std::nullopt;
  for (const auto& [name, record] : st.Projects) {
    if (record.ActivePath.empty() || record.ActivePath == dir) continue;
    if (gitCommonDir(record.ActivePath) == common) return name;
  }
  return std::nullopt;
}

}  // namespace

Status checkInitName(std::string_view name, WithDatabase db, WithBucket bucket) {
  VESK_TRY(paths::validateProjectName(name));
  if (db == WithDatabase::Yes && name.size() > kMaxDatabaseName)
    return Error(fmt::format("invalid database name {}: must be at most {} characters long", quote(name),
                             kMaxDatabaseName));
  if (bucket == WithBucket::Yes) VESK_TRY(minio::ValidateBucketName(name));
  return {};
}

Result<InitResult> initProject(const InitOptions& o, const InitHooks& hooks) {
  InitResult r;
  r.DryRun = o.DryRun == install::DryRun::Yes;

  // The checkout and its name.
  std::string dir;
  if (o.Dir.empty()) {
    dir = projectPathOrWorkingDir("");
    if (dir.empty()) return Error("getting current directory: cannot resolve the working directory");
  } else {
    VESK_TRY_ASSIGN(dir, fs::absolute(o.Dir).wrap_error("resolving project path"));
  }
  VESK_TRY_ASSIGN(fs::Kind kind, fs::kind_of(dir).wrap_error("resolving project path"));
  if (kind != fs::Kind::Directory) return Error(fmt::format("{} is not a directory", dir));
  r.Path = dir;

  const std::string veskFile = fs::join(dir, "vesk.yml"), gitignorePath = fs::join(dir, ".gitignore");
  VESK_TRY(refuseLink(veskFile));
  VESK_TRY(refuseLink(gitignorePath));
  bool haveVeskFile = fileExists(veskFile);
  if (haveVeskFile) {
    VESK_TRY_ASSIGN(std::string text, fs::read_file(veskFile).wrap_error("reading vesk.yml"));
    VESK_TRY_ASSIGN(VeskFile declared, decodeVeskYAML(text).wrap_error("parsing vesk.yml"));
    if (declared.Project.empty()) return Error(fmt::format("{} does not name its project", veskFile));
    if (!o.Name.empty() && o.Name != declared.Project)
      return Error(fmt::format("{} names project {}, not {}", veskFile, quote(declared.Project), quote(o.Name)));
    r.Project = declared.Project;
  } else if (!o.Name.empty()) {
    r.Project = o.Name;
  }

  // What the state already holds; a state this version cannot write back
  // stops the run before anything is made. A snapshot for the plan: the
  // file is only ever replaced whole, and provisioning reads it again
  // under the lock.
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  VESK_TRY_ASSIGN(state::State snapshot, store.readUnlocked().wrap_error("reading state"));
  VESK_TRY_WRAP(state::checkWritable(snapshot), "reading state");
  // Every worktree of one repository is one project.
  bool fromWorktree = false;
  if (r.Project.empty()) {
    if (auto name = worktreeProject(dir, snapshot)) {
      r.Project = *name;
      fromWorktree = true;
    }
  }

  // The project's own Compose configuration, read as Compose reads it
  // in the checkout (its .env included), under the name so far.
  VESK_TRY_ASSIGN(std::vector<std::string> ownFiles, composeFilesWith(dir, ""));
  std::string dirName;
  if (r.Project.empty()) {
    VESK_TRY_ASSIGN(dirName, deriveProjectName(baseName(dir), o.Bucket));
  }
  VESK_TRY_ASSIGN(ComposeServices services,
                  readComposeServices(r.Project.empty() ? dirName : r.Project, dir, ownFiles, {})
                      .wrap_error("loading project"));
  // The name Compose ran the project under keeps its volumes.
  for (const std::string* composeName : {&services.declared_name, &services.env_name})
    if (r.Project.empty() && !composeName->empty() && checkInitName(*composeName, o.Database, o.Bucket).ok())
      r.Project = *composeName;
  if (r.Project.empty()) r.Project = dirName;
  VESK_TRY(checkInitName(r.Project, o.Database, o.Bucket));

  // Volumes belong to the Compose project they were made under.
  const std::string before = !services.declared_name.empty() ? services.declared_name
                             : !services.env_name.empty()      ? services.env_name
                                                                : composeDefaultName(baseName(dir));
  if (!haveVeskFile && !fromWorktree && before != r.Project && !services.volumes.empty()) {
    std::string volumes;
    for (const auto& v : services.volumes) volumes += (volumes.empty() ? "" : ", ") + printable_or_quoted(v);
    std::string keep = checkInitName(before, o.Database, o.Bucket).ok()
                           ? fmt::format("to keep their data, run init again with --name {}", before)
                           : fmt::format("their data stays in the volumes named {}_*", before);
    r.Notes.push_back(fmt::format("Compose ran this checkout as project {}; as project {} its volumes ({}) start "
                                  "empty: {}.",
                                  quote(before), quote(r.Project), volumes, keep));
  }

  VESK_TRY_ASSIGN(CentralPaths central, centralPaths(r.Project));
  // The route: the flags, else what the overlay already routes, else the
  // files'; an existing route changes only when forced.
  std::optional<Route> remembered;
  if (fileExists(central.ComposeFile)) {
    if (auto text = fs::read_file(central.ComposeFile); text.ok())
      remembered = rememberedRoute(*text, r.Project, services);
  }
  if (remembered && o.Service.empty() && o.Port.empty()) {
    r.Routed = *remembered;
  } else {
    std::string serviceFlag = o.Service;
    if (serviceFlag.empty() && remembered) serviceFlag = remembered->Service;
    std::string portFlag = o.Port;
    if (portFlag.empty() && remembered && serviceFlag == remembered->Service)
      portFlag = std::to_string(remembered->Port);
    VESK_TRY_ASSIGN(r.Routed, chooseRoute(services, serviceFlag, portFlag));
    if (remembered && o.Force == install::Force::No &&
        (r.Routed.Service != remembered->Service || r.Routed.Port != remembered->Port))
      return Error(fmt::format("project {} routes service {} port {}; pass --force to change it", quote(r.Project),
                               quote(remembered->Service), remembered->Port));
  }

  VESK_TRY_ASSIGN(std::string configPath, paths::Config().wrap_error("resolving config path"));
  VESK_TRY_ASSIGN(config::Config cfg, config::Load(configPath));
  r.URL = "https://" + cfg.ProjectHost(r.Project);

  std::optional<state::Database> trackedDB;
  std::optional<state::Bucket> trackedBucket;
  std::optional<state::Project> record;
  if (auto it = snapshot.Databases.find(r.Project); it != snapshot.Databases.end()) trackedDB = it->second;
  if (auto it = snapshot.Buckets.find(r.Project); it != snapshot.Buckets.end()) trackedBucket = it->second;
  if (auto it = snapshot.Projects.find(r.Project); it != snapshot.Projects.end()) record = it->second;
  if (snapshot.Forks.count(r.Project)) return Error(fmt::format("{} is a fork, not a project", quote(r.Project)));
  // A name another checkout already runs under is that checkout's project,
  // with its database and files, unless this checkout declares it too or
  // shares its repository.
  if (!haveVeskFile && !fromWorktree && record && !record->ActivePath.empty() && record->ActivePath != dir) {
    std::string common = gitCommonDir(dir);
    if (common.empty() || gitCommonDir(record->ActivePath) != common)
      return Error(fmt::format("project {} is already set up for {}; pass --name to give this checkout another name",
                               quote(r.Project), record->ActivePath));
  }
  if (o.Database == WithDatabase::Yes) r.Database = r.Project;
  if (o.Bucket == WithBucket::Yes) r.Bucket = r.Project;

  Layout layout{r.Project, cfg, central.EnvFile, services.order, {}, {}, r.Routed, {}, {}};
  for (const auto& [name, svc] : services.services)
    if (!svc.network_mode.empty() || takesSharedName(svc)) layout.OwnNetwork.insert(name);
  layout.Ports = portsWithoutRouterPorts(services);
  for (const auto& [name, kept] : layout.Ports)
    r.Notes.push_back(fmt::format("service {} published a host port the vesk stack holds (80, 443, 5432, 6379 or "
                                  "9000); the overlay drops that mapping{}.",
                                  printable_or_quoted(name), kept.empty() ? "" : " and keeps the others"));
  for (const auto& name : services.order)
    if (takesSharedName(services.services.at(name)))
      r.Notes.push_back(fmt::format("service {} stays off the vesk network, where its name is a shared service's.",
                                    printable_or_quoted(name)));
  for (auto& note : replacedServiceNotes(services)) r.Notes.push_back(std::move(note));

  // The plan, with the credentials known so far: a credential still to be
  // made cannot match an existing file, so a placeholder decides the same.
  auto render = [&](Layout l) {
    std::vector<std::pair<std::string, std::string>> files{
        {central.EnvFile, renderEnvFile(l)},
        {central.ComposeFile, renderComposeOverlay(l)},
    };
    return files;
  };
  if (r.Database) layout.DatabasePassword = trackedDB ? trackedDB->Password : std::string("<new password>");
  if (r.Bucket) layout.BucketSecret = trackedBucket ? trackedBucket->SecretKey : std::string("<new secret key>");
  auto planned = render(layout);
  for (auto& note : overriddenVariableNotes(services, dir, planned.front().second)) r.Notes.push_back(std::move(note));
  for (const auto& [path, content] : planned) {
    install::FileStep plan = install::WriteFile(path, content, o.Force, install::DryRun::Yes, kGenerated);
    if (r.DryRun) {
      // A dry run reports every file, the conflicting ones too.
      r.Files.push_back(plan.report);
      if (!plan.status && r.Conflict) r.Conflict = plan.status;
    } else if (!plan.status) {
      return plan.status.error();
    }
  }
  std::string gitignoreText;
  if (fileExists(gitignorePath)) {
    VESK_TRY_ASSIGN(gitignoreText, fs::read_file(gitignorePath).wrap_error("reading .gitignore"));
  }
  std::string gitignore = gitignoreWith(gitignoreText);
  bool gitignoreCurrent = fileExists(gitignorePath) && gitignore == gitignoreText;
  if (r.DryRun) {
    r.Files.push_back(checkoutFileReport(veskFile, haveVeskFile, o.DryRun));
    r.Files.push_back(checkoutFileReport(gitignorePath, gitignoreCurrent, o.DryRun));
    return r;
  }

  // Provisioning, once every check has passed.
  bool create = (r.Database && !trackedDB) || (r.Bucket && !trackedBucket);
  if (create && hooks.stackGate) VESK_TRY(hooks.stackGate());
  if (r.Database) {
    VESK_TRY_ASSIGN(postgres::Provisioned db,
                    postgres::ProvisionDatabase(store, r.Project).wrap_error("provisioning database"));
    layout.DatabasePassword = db.record.Password;
  }
  if (r.Bucket) {
    VESK_TRY_ASSIGN(buckets::Created bucket,
                    buckets::Create(r.Project, store, hooks.store).wrap_error("provisioning bucket"));
    layout.BucketSecret = bucket.secret_key;
  }

  // The files: central ones first, then the checkout's.
  VESK_TRY_WRAP(fs::mkdir_all(central.ConfigDir, 0755), "creating project config dir");
  auto files = render(layout);
  const mode_t modes[] = {0600, 0644};
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, content] = files[i];
    install::FileStep step =
        install::WriteFile(path, content, o.Force, install::DryRun::No, kGenerated, modes[i], fs::NewMode::Exactly);
    if (!step.status) return step.status.error();
    // An identical file may still have been made readable to others.
    if (step.action == install::Action::Skipped) {
      VESK_TRY_ASSIGN(struct stat st, fs::stat_path(path).wrap_error("checking " + path));
      if ((st.st_mode & 07777) != modes[i] && ::chmod(path.c_str(), modes[i]) != 0)
        return Error(fmt::format("setting permissions on {}: {}", path, std::strerror(errno)), errno);
    }
    r.Files.push_back(step.report);
  }
  if (!haveVeskFile) VESK_TRY(writeCheckoutFile(veskFile, renderVeskYAML(r.Project, o.Database)));
  r.Files.push_back(checkoutFileReport(veskFile, haveVeskFile, o.DryRun));
  if (!gitignoreCurrent) VESK_TRY(writeCheckoutFile(gitignorePath, gitignore));
  r.Files.push_back(checkoutFileReport(gitignorePath, gitignoreCurrent, o.DryRun));

  // The first checkout becomes the project's active one; moving a running
  // project to another checkout is for project switch.
  if (!record) {
    Identity identity{r.Project, dir, o.Database == WithDatabase::Yes};
    VESK_TRY(recordProjectActivePath(identity, central.ConfigDir, DryRun::No));
  }
  return r;
}

Result<std::vector<ProjectSummary>> listProjects(const std::optional<std::set<std::string>>& running) {
  VESK_TRY_ASSIGN(std::string configPath, paths::Config().wrap_error("resolving config path"));
  VESK_TRY_ASSIGN(config::Config cfg, config::Load(configPath));
  VESK_TRY_ASSIGN(state::Manager store, stateStore());
  // Only read, and the file is only ever replaced whole: no lock needed.
  VESK_TRY_ASSIGN(state::State st, store.readUnlocked().wrap_error("reading state"));

  std::set<std::string> names;
  for (const auto& [name, _] : st.Projects) names.insert(name);
  VESK_TRY_ASSIGN(std::string projectsDir, paths::Projects().wrap_error("resolving projects dir"));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(projectsDir.c_str()), ::closedir);
  if (!d && errno != ENOENT)
    return Error(fmt::format("reading {}: {}", projectsDir, std::strerror(errno)), errno);
  while (d) {
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return Error(fmt::format("reading {}: {}", projectsDir, std::strerror(errno)), errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == ".." || st.Forks.count(name)) continue;
    auto kind = fs::kind_of(fs::join(projectsDir, name));
    if (kind.ok() && *kind == fs::Kind::Directory) names.insert(name);
  }

  std::vector<ProjectSummary> out;
  for (const auto& name : names) {
    ProjectSummary p;
    p.Name = name;
    if (auto it = st.Projects.find(name); it != st.Projects.end()) p.Path = it->second.ActivePath;
    p.URL = "https://" + cfg.ProjectHost(name);
    if (running) p.Running = running->count(name) != 0;
    if (st.Databases.count(name)) p.Database = name;
    if (st.Buckets.count(name)) p.Bucket = name;
    for (const auto& [id, fork] : st.Forks)
      if (fork.SourceProject == name) p.Forks.push_back(id);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vesk::projects
