#pragma once
// Per-project databases: created on the server and recorded in the state,
// or dropped and forgotten. The recorded credentials are what later runs
// print instead of creating anything again.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "state/state.h"
#include "support/error.h"

namespace vesk::postgres {

inline constexpr size_t kPasswordLength = 24;

enum class Provenance { Created, AlreadyTracked };

struct Provisioned {
  state::Database record;
  Provenance provenance = Provenance::Created;
};

// The connection string a project uses from the host; the role is named
// after its database.
std::string ConnectionString(std::string_view name, std::string_view password);

// Prints nothing and holds the state lock from its read to its end. A name
// the state already records is returned as recorded without contacting the
// server; a database on the server that the state does not record is
// refused; otherwise the database and its role are created with a new
// password and recorded.
Result<Provisioned> ProvisionDatabase(const state::Manager& store, std::string_view name);

enum class Proceed { Yes, No };
enum class Removal { Dropped, Absent, Declined };

struct Removed {
  Removal removal = Removal::Absent;
  std::vector<std::string> snapshots;  // the database's snapshots, dropped with it
};

// Drops the database, its snapshots and its role when the server has a
// database of that name, once confirm (told the snapshots' names) says so,
// and forgets any record of it. confirm runs only when there is something
// to drop, and without the state lock; the lock is held from the second
// look to the end, across the drop. A fork's database is refused (fork rm
// removes it with its fork), as is a state file written by a newer vesk,
// before anything is dropped.
Result<Removed> RemoveDatabase(const state::Manager& store, std::string_view name,
                               const std::function<Result<Proceed>(const std::vector<std::string>&)>& confirm);

// Deletes the record of name under the state lock; writes nothing when
// there is none.
Status removeDBFromState(const state::Manager& store, std::string_view name);

}  // namespace vesk::postgres
