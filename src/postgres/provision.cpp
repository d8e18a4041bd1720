#include "postgres/provision.h"

#include <fmt/format.h>

#include "postgres/admin.h"
#include "postgres/snapshot.h"
#include "support/quote.h"
#include "support/random.h"
#include "support/strings.h"
#include "support/timefmt.h"

namespace vesk::postgres {

std::string ConnectionString(std::string_view name, std::string_view password) {
  // Any name vesk accepts must survive a URL parser: everything but the
  // unreserved characters is percent-encoded, which leaves names of
  // letters, digits and "_" as they are.
  const std::string user = strings::percent_encode(name);
  return fmt::format("postgres://{}:{}@localhost:5432/{}?sslmode=disable", user, strings::percent_encode(password),
                     user);
}

Result<Provisioned> ProvisionDatabase(const state::Manager& store, std::string_view name) {
  auto locked = store.Read();
  if (!locked) return locked.error().wrap("reading state");
  state::State& st = locked->state;
  if (auto it = st.Databases.find(std::string(name)); it != st.Databases.end())
    return Provisioned{it->second, Provenance::AlreadyTracked};
  // A state this version cannot write back would fail only after the
  // database exists, its generated password lost.
  VESK_TRY(state::checkWritable(st));

  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  VESK_TRY_ASSIGN(bool exists, DatabaseExists(conn, name));
  if (exists) {
    return Error(fmt::format(
        "database {} already exists in Postgres but is not tracked by vesk — refusing to clobber. "
        "If this database is safe to overwrite, remove it manually first",
        quote(name)));
  }
  auto password = generatePassword(kPasswordLength);
  if (!password) return password.error().wrap("generating password");
  VESK_TRY(CreateDatabase(conn, name, *password));

  state::Database record{std::string(name), std::string(name), *password, now_utc()};
  st.Databases[record.Name] = record;
  VESK_TRY_WRAP(store.Write(st), "updating state");
  return Provisioned{record, Provenance::Created};
}

Result<Removed> RemoveDatabase(const state::Manager& store, std::string_view name,
                               const std::function<Result<Proceed>(const std::vector<std::string>&)>& confirm) {
  {
    auto current = store.readUnlocked();
    if (!current) return current.error().wrap("reading state");
    VESK_TRY(state::checkWritable(*current));
  }
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  // Whether the database is there is settled under the state lock, which
  // stays held across the drop: a command that makes it and records it
  // (db create, fork create) is never cut in two. The question is asked
  // without the lock; everything is looked at again after it.
  for (bool asked = false;;) {
    VESK_TRY_ASSIGN(state::Locked locked, store.Read());
    state::State& st = locked.state;
    VESK_TRY(state::checkWritable(st));
    for (const auto& [id, fork] : st.Forks) {
      if (fork.Database == name) {
        return Error(fmt::format("database {} belongs to fork {}; remove it with: vesk project fork rm {} --yes",
                                 quote(name), quote(id), id));
      }
    }
    VESK_TRY_ASSIGN(bool exists, DatabaseExists(conn, name));
    if (!exists) {
      if (st.Databases.erase(std::string(name)) > 0) VESK_TRY_WRAP(store.Write(st), "removing from state");
      return Removed{Removal::Absent, {}};
    }
    Removed out{Removal::Dropped, {}};
    VESK_TRY_ASSIGN(std::vector<Snapshot> snaps, ListSnapshots(conn, name));
    for (const Snapshot& s : snaps) out.snapshots.push_back(s.name);
    if (!asked) {
      locked.lock.release();
      VESK_TRY_ASSIGN(Proceed proceed, confirm(out.snapshots));
      if (proceed == Proceed::No) return Removed{Removal::Declined, {}};
      asked = true;
      continue;
    }
    // Snapshots first: a failure leaves the database and the rest in place.
    VESK_TRY(DropSnapshotsOf(conn, name));
    VESK_TRY(DropDatabase(conn, name));
    if (st.Databases.erase(std::string(name)) > 0) VESK_TRY_WRAP(store.Write(st), "removing from state");
    return out;
  }
}

Status removeDBFromState(const state::Manager& store, std::string_view name) {
  VESK_TRY_ASSIGN(state::Locked locked, store.Read());
  if (locked.state.Databases.erase(std::string(name)) == 0) return {};
  return store.Write(locked.state);
}

}  // namespace vesk::postgres
