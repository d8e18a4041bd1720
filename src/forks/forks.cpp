#include "forks/forks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "config/config.h"
#include "dockercompose/service.h"
#include "paths/paths.h"
#include "postgres/admin.h"
#include "postgres/session.h"
#include "projects/files.h"
#include "projects/migrate.h"
#include "support/fs.h"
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
// runs, over the command's administrative connection, which the copy itself
// does not use. Stopped and joined on destruction, before the connection
// is used again.
class CopySampler {
 public:
  CopySampler(postgres::Connection& conn, CopyProgress start, CopyWatcher& watcher) : watcher_(watcher) {
    thread_ = std::thread([this, &conn, start = std::move(start)]() mutable { run(conn, std::move(start)); });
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
  void run(postgres::Connection& conn, CopyProgress p) {
    // Without sizes there is nothing to show; the copy goes on regardless.
    auto total = postgres::DatabaseSize(conn, p.Source);
    if (!total) return;
    p.Total = *total;
    for (;;) {
      if (auto copied = postgres::DatabaseSize(conn, p.Target)) {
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

// The copy of source into the existing database target inside the shared
// stack's db container, watched when there is a watcher. Everything copied
// belongs to the target's own role: kept under the source's owner, the
// fork's role could not read its own tables, and the project's could.
Status copyDatabase(postgres::Connection& conn, const std::string& source, const std::string& target,
                    CopyWatcher* watcher) {
  std::optional<CopySampler> sampler;
  if (watcher) sampler.emplace(conn, CopyProgress{source, target, 0, 0}, *watcher);
  return postgres::CloneDatabase(dc::kStackProject, source, target, target);
}

// The fork's configuration directory, then its files; on failure the fork's
// database and role are dropped again (a failure of that is not reported).
Status configureFork(postgres::Connection& conn, const std::string& project, const std::string& id,
                     const std::string& database, const std::string& password, const std::string& rootDomain,
                     std::string& configDir) {
  auto written = [&]() -> Status {
    VESK_TRY_ASSIGN(configDir, paths::Project(id));
    return writeForkConfig(project, id, database, password, configDir, rootDomain);
  }();
  if (!written) (void)postgres::DropDatabase(conn, database);
  return written;
}

const state::Fork* findFork(const state::State& st, const std::string& id) {
  auto it = st.Forks.find(id);
  return it == st.Forks.end() ? nullptr : &it->second;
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
  // A state this version cannot write back would fail only after the copy.
  VESK_TRY(state::checkWritable(st));
  VESK_TRY_ASSIGN(std::string configPath, paths::Config());
  VESK_TRY_ASSIGN(config::Config machine, config::Load(configPath));
  std::string database = postgresName(id);
  if (st.Databases.count(database)) return Error("database " + quote(database) + " is already tracked by Vesk");
  VESK_TRY_ASSIGN(std::string password, generatePassword(kPasswordLength));

  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  VESK_TRY(postgres::CreateDatabase(conn, database, password));
  if (auto copied = copyDatabase(conn, source->second.Name, database, watcher); !copied) {
    (void)postgres::DropDatabase(conn, database);
    return copied.error();
  }
  std::string configDir;
  VESK_TRY(configureFork(conn, identity.Name, id, database, password, machine.RootDomain, configDir));

  Time now = now_utc();
  st.Databases[database] = state::Database{database, database, password, now};
  state::Fork fork{id, identity.Name, identity.Path, database, configDir, machine.ProjectHost(id), now, now};
  st.Forks[id] = fork;
  VESK_TRY(store.Write(st));
  return fork;
}

Status runForkCompose(const std::string& id, Direction direction, dc::Display display,
                      const std::function<Status()>& stackRunning) {
  // Held across the Compose operation.
  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  const state::Fork* fork = findFork(locked.state, id);
  if (!fork) return unknownFork(id);
  if (direction == Direction::Up && stackRunning) VESK_TRY(stackRunning());

  std::vector<std::string> files = {fs::join(fork->Path, "compose.yml"),
                                    fs::join(fork->ConfigDir, "compose.vesk.yml")};
  for (const char* optional : {"compose.dev.yml", "compose.local.yml"}) {
    std::string file = fs::join(fork->Path, optional);
    if (projects::fileExists(file)) files.push_back(file);
  }
  VESK_TRY_ASSIGN(auto service, dc::NewService(dc::AssumeYes::No, display));
  VESK_TRY_ASSIGN(dc::Project project,
                  service->LoadProjectFromPaths(fork->Path, files, {fs::join(fork->ConfigDir, "env")}, id)
                      .wrap_error("loading fork project"));
  Status done = direction == Direction::Up ? service->UpWithBuild(project) : service->DownWithoutVolumes(project);
  // Compose checks the files in full only when it reads them itself.
  if (!done && dc::IsLoadError(done.error())) return done.error().wrap("loading fork project");
  return done;
}

Result<state::Fork> syncFork(const std::string& id, dc::Display display, CopyWatcher* watcher) {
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

  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  VESK_TRY(postgres::DropDatabase(conn, own->second.Name));
  // The same password, so the fork's env file stays valid.
  VESK_TRY(postgres::CreateDatabase(conn, own->second.Name, own->second.Password));
  VESK_TRY(copyDatabase(conn, source->second.Name, own->second.Name, watcher));
  fork.SyncedAt = now_utc();
  VESK_TRY(store.Write(st));
  return fork;
}

Status removeFork(const std::string& id, dc::Display display) {
  VESK_TRY_WRAP(runForkCompose(id, Direction::Down, display, {}), "stopping fork before removal");

  VESK_TRY_ASSIGN(state::Manager store, projects::stateStoreUnwrapped());
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  state::State& st = locked.state;
  const state::Fork* found = findFork(st, id);
  if (!found) return unknownFork(id);
  state::Fork fork = *found;
  VESK_TRY(state::checkWritable(st));

  VESK_TRY_ASSIGN(postgres::Connection conn, postgres::ConnectAdmin());
  VESK_TRY(postgres::DropDatabase(conn, fork.Database));
  VESK_TRY_WRAP(fs::remove_all(fork.ConfigDir), "removing fork config");
  st.Forks.erase(id);
  st.Databases.erase(fork.Database);
  return store.Write(st);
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
