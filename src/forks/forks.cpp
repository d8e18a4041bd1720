#include "forks/forks.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "postgres/admin.h"
#include "postgres/session.h"
#include "postgres/snapshot.h"
#include "projects/compose_files.h"
#include "projects/files.h"
#include "projects/migrate.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/quote.h"
#include "support/random.h"
#include "support/timefmt.h"

namespace vesk::forks {
namespace {

namespace dc = vesk::dockercompose;

constexpr size_t kPasswordLength = 24;
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

Error unknownFork(const std::string& id) { return Error("unknown fork " + quote(id)); }

// Measures the target against the source on a second thread while a copy
// runs, over a connection of its own opened there, so that a run without
// a progress display never pays for it. Stopped and joined on destruction.
class CopySampler {
 public:
  CopySampler(CopyProgress start, std::string measured, CopyWatcher& watcher) : watcher_(watcher) {
    thread_ = std::thread([this, start = std::move(start), measured = std::move(measured)]() mutable {
      run(std::move(start), measured);
    });
  }
  ~CopySampler() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    watcher_.finished();
  }
  CopySampler(const CopySampler&) = delete;
  CopySampler& operator=(const CopySampler&) = delete;

 private:
  void run(CopyProgress p, const std::string& measured) {
    // Without sizes there is nothing to show; the copy goes on regardless.
    auto opened = postgres::ConnectAdmin();
    if (!opened) return;
    postgres::Connection& conn = *opened;
    auto total = postgres::DatabaseSize(conn, p.Source);
    if (!total) return;
    p.Total = *total;
    for (;;) {
      if (auto copied = postgres::DatabaseSize(conn, measured)) {
        p.Copied = *copied;
        watcher_.progress(p);
      }
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, kProgressInterval, [this] { return stop_; })) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  CopyWatcher& watcher_;
  std::thread thread_;
};

enum class Mark { No, Yes };

// A copy of the project's database into a new database of this run.
struct CopyPlan {
  std::string source;       // the project's database
  std::string sourceOwner;  // the role whose objects in it become the fork's
  std::string target;       // created by the copy
  std::string owner;        // the fork's role, which exists
  std::string shown;        // the name the progress gives the target
  Mark mark = Mark::No;     // whether target carries vesk's mark of a copy
};

std::unique_ptr<CopySampler> sample(const CopyPlan& plan, CopyWatcher* watcher) {
  if (!watcher || !watcher->watchesProgress()) return nullptr;
  return std::make_unique<CopySampler>(CopyProgress{plan.source, plan.shown, 0, 0}, plan.target, *watcher);
}

// Copies by template when nobody is connected to the source, else (or when
// somebody connects meanwhile) by dump and restore inside the shared
// stack's db container. Either way everything copied belongs to the fork's
// role: kept under the source's owner, the fork's role could not read its
// own tables, and the project's could. stop ends the copy. made tells
// whether target exists because of this call, for the caller's clean-up.
Status copyInto(postgres::Connection& conn, const CopyPlan& plan, CopyWatcher* watcher, int stop, bool& made) {
  made = false;
  auto created = [&]() -> Status {
    made = true;
    if (plan.mark == Mark::Yes) return postgres::MarkCopy(conn, plan.target);
    return Status::Ok();
  };
  VESK_TRY_ASSIGN(int64_t sessions, postgres::SessionCount(conn, plan.source));
  if (sessions == 0) {
    Status copied = [&] {
      auto sampler = sample(plan, watcher);
      return postgres::CopyDatabaseFromTemplate(conn, plan.source, plan.target, plan.owner, stop);
    }();
    std::string why;
    if (copied) {
      VESK_TRY(created());
      VESK_TRY_ASSIGN(bool handed, postgres::HandOverObjects(plan.target, plan.sourceOwner, plan.owner));
      if (handed) return Status::Ok();
      // Only a restore run as the fork's role makes everything its own.
      VESK_TRY(postgres::DropDatabaseOnly(conn, plan.target));
      made = false;
      why = plan.source + " has objects of other roles than " + plan.sourceOwner;
    } else {
      if (!postgres::IsInUse(copied.error())) return copied;
      auto now = postgres::SessionCount(conn, plan.source);
      sessions = now ? std::max<int64_t>(*now, 1) : 1;
    }
    if (!why.empty() && watcher) watcher->note(why + "; copying with pg_dump");
    if (!why.empty()) sessions = -1;
  }
  if (watcher && sessions > 0) {
    watcher->note(fmt::format("{} has {} session{}; copying with pg_dump", plan.source, sessions,
                              sessions == 1 ? "" : "s"));
  }
  VESK_TRY(postgres::CreateOwnedDatabase(conn, plan.target, plan.owner));
  VESK_TRY(created());
  auto sampler = sample(plan, watcher);
  return postgres::CloneDatabase(dc::kStackProject, plan.source, plan.target, plan.owner, stop);
}

// A database name beside name, with suffix, within the server's length.
std::string besideName(const std::string& name, std::string_view suffix) {
  return name.substr(0, postgres::kMaxNameBytes - suffix.size()) + std::string(suffix);
}

enum class WithRole { No, Yes };

// The command that removes a database (and its role) by hand.
std::string dropCommand(const std::string& database, WithRole withRole) {
  std::string sql = "DROP DATABASE IF EXISTS " + postgres::quoteIdentifier(database) + " WITH (FORCE)";
  std::string out = "docker exec vesk-db-1 psql -U vesk -d vesk -c " + quote(sql);
  if (withRole == WithRole::Yes) out += " -c " + quote("DROP ROLE IF EXISTS " + postgres::quoteIdentifier(database));
  return out;
}

// The error of a run that made something and dropped it again: the cause,
// or for a signal what stopped it (with the cause when ending the copy
// failed); what could not be dropped is named with its removal.
Error undone(Error cause, int sig, std::string_view what, const std::vector<std::string>& left) {
  Error out = cause;
  if (sig != 0) {
    std::string text = std::string(what) + " stopped by " + interrupt::signalName(sig);
    if (!postgres::IsStopped(cause)) text += " (" + cause.message() + ")";
    out = Error(text);
  }
  if (!left.empty()) {
    std::string text = out.message() + "\nleft behind:";
    for (const auto& line : left) text += "\n  " + line;
    out = Error(text);
  }
  return sig != 0 ? out.ending_with(128 + sig) : out;
}

const state::Fork* findFork(const state::State& st, const std::string& id) {
  auto it = st.Forks.find(id);
  return it == st.Forks.end() ? nullptr : &it->second;
}

bool sameDirectory(const std::string& a, const std::string& b) {
  auto sa = fs::stat_path(a);
  auto sb = fs::stat_path(b);
  if (!sa || !sb) return a == b;
  return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

}  // namespace

Result<projects::Identity> resolveForkIdentity(const std::string& pathFlag) {
  return projects::resolveProjectIdentity(pathFlag);
}

Result<state::Fork> createFork(const std::string& name, const std::string& pathFlag, CopyWatcher* watcher) {
  VESK_TRY_ASSIGN(projects::Identity identity, resolveForkIdentity(pathFlag));
  VESK_TRY_ASSIGN(std::string id, forkID(name));
  if (!identity.Postgres)
    return Error("project " + quote(identity.Name) + " does not declare resources.postgres: true in vesk.yml");
  VESK_TRY(projects::syncProject(identity));

  // Held to the end, across the copy: the records are written only once
  // the fork is complete, and nothing else changes the state meanwhile.
  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  state::State& st = locked.state;
  if (const state::Fork* existing = findFork(st, id)) {
    if (fs::same_path(existing->Path, identity.Path) && existing->SourceProject == identity.Name) return *existing;
    return Error("fork " + quote(id) + " already belongs to " + existing->Path);
  }
  auto source = st.Databases.find(identity.Name);
  if (source == st.Databases.end())
    return Error("project " + quote(identity.Name) + " has no Vesk-managed database");
  // url and sql in the checkout the project runs from would reach the fork.
  if (auto active = st.Projects.find(identity.Name);
      active != st.Projects.end() && !active->second.ActivePath.empty() &&
      sameDirectory(active->second.ActivePath, identity.Path)) {
    return Error(identity.Path + " is the checkout project " + quote(identity.Name) +
                 " runs from; create the fork in a worktree of it (git worktree add)");
  }
  // The fork's directory would overwrite, and its removal delete, another
  // project's central files.
  VESK_TRY_ASSIGN(std::string configDir, paths::Project(id));
  if (st.Projects.count(id) || projects::fileExists(configDir))
    return Error("fork id " + quote(id) + " would take " + configDir + ", which is not this fork's; choose another name");
  // A state this version cannot write back would fail only after the copy.
  VESK_TRY(state::checkWritable(st));
  VESK_TRY_ASSIGN(std::string configPath, paths::Config());
  VESK_TRY_ASSIGN(config::Config machine, config::Load(configPath));
  std::string database = postgresName(id);
  if (st.Databases.count(database)) return Error("database " + quote(database) + " is already tracked by Vesk");
  VESK_TRY_ASSIGN(std::string password, generatePassword(kPasswordLength));

  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  // What the state does not record is not vesk's to replace: another home
  // on the same server, or a state file put back from a backup.
  {
    VESK_TRY_ASSIGN(auto there, conn.queryRows("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1), "
                                               "EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)",
                                               database)
                                    .wrap_error("checking database and role " + database));
    const bool databaseThere = there.at(0).at(0) == "t", roleThere = there.at(0).at(1) == "t";
    if (databaseThere || roleThere) {
      std::string what = databaseThere && roleThere ? "database and role " + quote(database) + " already exist"
                         : databaseThere            ? "database " + quote(database) + " already exists"
                                                    : "role " + quote(database) + " already exists";
      return Error(what + " in Postgres but vesk has no record of them — refusing to clobber; nothing was changed. "
                          "If they are safe to lose, remove them yourself first");
    }
  }
  VESK_TRY_ASSIGN(std::unique_ptr<interrupt::Catcher> signals, interrupt::Catcher::install());
  const CopyPlan plan{source->second.Name, source->second.User, database, database, database, Mark::No};
  Time now = now_utc();
  state::Fork fork{id, identity.Name, identity.Path, database, configDir, machine.ProjectHost(id), now, now};
  // Clean-up drops only what this run made.
  bool madeRole = false, madeDatabase = false;
  Status made = [&]() -> Status {
    VESK_TRY(postgres::CreateRole(conn, database, password));
    madeRole = true;
    if (signals->caught()) return Error("stopped");
    VESK_TRY(copyInto(conn, plan, watcher, signals->fd(), madeDatabase));
    if (signals->caught()) return Error("stopped");
    VESK_TRY(writeForkConfig(identity.Name, id, database, password, configDir, machine.RootDomain));
    if (signals->caught()) return Error("stopped");
    st.Databases[database] = state::Database{database, database, password, now};
    st.Forks[id] = fork;
    return store.Write(st);
  }();
  if (made) return fork;

  std::vector<std::string> left;
  Status dropped;
  if (madeDatabase) dropped = postgres::DropDatabaseOnly(conn, database);
  if (dropped && madeRole) dropped = postgres::DropRole(conn, database);
  if (!dropped)
    left.push_back("database and role " + database + " (" + dropped.error().message() + "): " +
                   dropCommand(database, madeRole ? WithRole::Yes : WithRole::No));
  if (auto removed = fs::remove_all(configDir); !removed)
    left.push_back(configDir + " (" + removed.error().message() + "): rm -rf " + quote(configDir));
  return undone(made.error(), signals->caught(), "fork create", left);
}

Status runForkCompose(const std::string& id, Direction direction, dc::Display display,
                      const std::function<Status()>& stackRunning) {
  // Held across the Compose operation.
  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  const state::Fork* fork = findFork(locked.state, id);
  if (!fork) return unknownFork(id);
  if (direction == Direction::Up && stackRunning) VESK_TRY(stackRunning());

  VESK_TRY_ASSIGN(auto service, dc::NewService(dc::AssumeYes::No, display));
  // A deleted worktree is the normal end of a fork's life: Compose stops
  // the project by its name alone.
  const std::string env = fs::join(fork->ConfigDir, "env"), overlay = fs::join(fork->ConfigDir, "compose.vesk.yml");
  auto files = projects::composeFilesWith(fork->Path, overlay);
  if (direction == Direction::Down && !(files.ok() && projects::fileExists(overlay) && projects::fileExists(env)))
    return service->DownByName(id);
  if (!files.ok()) return files.error().wrap("loading fork project");
  VESK_TRY_ASSIGN(dc::Project project,
                  service->LoadProjectFromPaths(fork->Path, *files, projects::composeEnvFiles(fork->Path, env), id)
                      .wrap_error("loading fork project"));
  if (direction == Direction::Up) VESK_TRY(projects::checkJoinable(project));
  Status done = direction == Direction::Up ? service->UpWithBuild(project) : service->DownWithoutVolumes(project);
  // Compose checks the files in full only when it reads them itself.
  if (!done && dc::IsLoadError(done.error())) return done.error().wrap("loading fork project");
  return done;
}

Result<Synced> syncFork(const std::string& id, dc::Display display, CopyWatcher* watcher) {
  VESK_TRY_WRAP(runForkCompose(id, Direction::Down, display, {}), "stopping fork before sync");

  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  state::State& st = locked.state;
  auto it = st.Forks.find(id);
  if (it == st.Forks.end()) return unknownFork(id);
  state::Fork& fork = it->second;
  auto source = st.Databases.find(fork.SourceProject);
  if (source == st.Databases.end())
    return Error("source database for " + quote(fork.SourceProject) + " is not tracked");
  // Without its own record the fork's password is lost; nothing is dropped.
  auto own = st.Databases.find(fork.Database);
  if (own == st.Databases.end()) return Error("fork database " + quote(fork.Database) + " is not tracked");
  VESK_TRY(state::checkWritable(st));

  // The copy is made beside the fork's database and takes its place only
  // when complete; the fork's role, and so its password, stay.
  const std::string& database = own->second.Name;
  const std::string next = besideName(database, "_vesk_next");
  const std::string retired = besideName(database, "_vesk_prev");
  for (const std::string& name : {next, retired}) {
    if (st.Databases.count(name)) return Error("database " + quote(name) + " is tracked by Vesk; cannot sync beside it");
  }
  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  // What a killed sync left behind, if vesk's mark shows it was one.
  for (const std::string& name : {next, retired}) VESK_TRY_WRAP(postgres::DropLeftoverCopy(conn, name), "syncing fork");
  VESK_TRY_ASSIGN(bool present, postgres::DatabaseExists(conn, database));

  VESK_TRY_ASSIGN(std::unique_ptr<interrupt::Catcher> signals, interrupt::Catcher::install());
  const CopyPlan plan{source->second.Name, source->second.User, next, own->second.User, database, Mark::Yes};
  bool made = false;
  Status copied = [&]() -> Status {
    VESK_TRY(copyInto(conn, plan, watcher, signals->fd(), made));
    if (signals->caught()) return Error("stopped");
    // A fork database dropped by hand is simply made anew.
    if (!present) return postgres::PutInPlace(conn, next, database);
    return postgres::ReplaceDatabase(conn, next, database, retired);
  }();
  if (!copied) {
    std::vector<std::string> left;
    if (made) {
      if (auto dropped = postgres::DropDatabaseOnly(conn, next); !dropped)
        left.push_back("database " + next + " (" + dropped.error().message() + "): " + dropCommand(next, WithRole::No));
    }
    Error err = undone(copied.error(), signals->caught(), "fork sync", left);
    std::string kept = present ? "\nthe fork's database " + database + " is as it was"
                               : "\nthe fork's database " + database + " is still missing";
    return Error(err.message() + kept).ending_with(err.exit_code());
  }
  fork.SyncedAt = now_utc();
  VESK_TRY(store.Write(st));
  if (present) {
    if (auto dropped = postgres::DropDatabaseOnly(conn, retired); !dropped) {
      return Error("fork synced, but its old copy is left behind: database " + retired + " (" +
                   dropped.error().message() + "): " + dropCommand(retired, WithRole::No));
    }
  }
  return Synced{fork, present ? Synced::Into::Replaced : Synced::Into::Recreated};
}

Result<std::vector<std::string>> removeFork(const std::string& id, dc::Display display) {
  VESK_TRY_WRAP(runForkCompose(id, Direction::Down, display, {}), "stopping fork before removal");

  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  state::State& st = locked.state;
  const state::Fork* found = findFork(st, id);
  if (!found) return unknownFork(id);
  state::Fork fork = *found;
  VESK_TRY(state::checkWritable(st));
  std::string role = fork.Database;
  if (auto own = st.Databases.find(fork.Database); own != st.Databases.end() && !own->second.User.empty())
    role = own->second.User;

  // Each step finds what an earlier, interrupted removal already did done.
  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  // The role's other databases go with it only when vesk can show it made
  // them: the fork's snapshots (by their record) and marked copies.
  VESK_TRY_ASSIGN(auto owned, conn.queryRows("SELECT datname, COALESCE(shobj_description(oid, 'pg_database'), '') "
                                             "FROM pg_database WHERE datdba = "
                                             "(SELECT oid FROM pg_roles WHERE rolname = $1) ORDER BY datname",
                                             role)
                                  .wrap_error("reading the databases of " + quote(role)));
  std::vector<std::string> going = {fork.Database}, alongside;
  for (const auto& row : owned) {
    const std::string& name = row[0];
    if (name == fork.Database) continue;
    if (auto snap = postgres::parseSnapshotComment(row[1])) {
      if (auto derived = postgres::SnapshotDatabaseName(snap->database, snap->name); derived && *derived == name) {
        going.push_back(name);
        alongside.push_back("snapshot " + quote(snap->name) + " of " + quote(snap->database));
        continue;
      }
    }
    if (row[1] == postgres::kCopyMarker) {
      going.push_back(name);
      alongside.push_back("leftover copy " + quote(name));
    }
  }
  VESK_TRY_ASSIGN(bool roleThere, postgres::RoleExists(conn, role));
  if (roleThere) {
    VESK_TRY_ASSIGN(std::vector<std::string> blocking, postgres::RoleDependents(conn, role, going));
    if (!blocking.empty()) {
      std::string text = "fork rm would leave role " + quote(role) + " behind; nothing was removed. It still owns or "
                         "holds rights on what vesk did not make:";
      for (const auto& b : blocking) text += "\n  " + b;
      return Error(text + "\ndrop those, or give them to another role, then run fork rm again");
    }
  }
  for (size_t i = 1; i < going.size(); ++i) VESK_TRY(postgres::DropDatabaseOnly(conn, going[i]));
  VESK_TRY(postgres::DropDatabaseOnly(conn, fork.Database));
  if (Status dropped = postgres::DropRole(conn, role); !dropped) {
    // Something the role came to own meanwhile.
    auto blocking = postgres::RoleDependents(conn, role, {});
    std::string text = dropped.error().message();
    if (blocking) {
      for (const auto& b : *blocking) text += "\n  still blocking: " + b;
    }
    return Error(text);
  }
  VESK_TRY_WRAP(fs::remove_all(fork.ConfigDir), "removing fork config");
  st.Forks.erase(id);
  st.Databases.erase(fork.Database);
  VESK_TRY(store.Write(st));
  return alongside;
}

Result<std::vector<state::Fork>> listForks() {
  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  locked.lock.release();
  std::vector<state::Fork> out;
  out.reserve(locked.state.Forks.size());
  for (const auto& [id, fork] : locked.state.Forks) out.push_back(fork);
  return out;
}

}  // namespace vesk::forks
