#pragma once
// Snapshots of tracked databases: server-side copies made with the
// database as template, kept as databases that refuse connections. The
// state file does not know them; each carries its own record (database,
// snapshot name, creation time) in its comment.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postgres/admin.h"
#include "postgres/provision.h"
#include "state/state.h"
#include "support/error.h"
#include "support/timefmt.h"

namespace vesk::postgres {

// Separates database and snapshot in a snapshot's own name. Project names
// and new database names never contain it, so a snapshot cannot pass for
// a project's database nor be made by hand with "vesk db create".
inline constexpr char kSnapshotSeparator = '/';

struct Snapshot {
  std::string database;  // the tracked database it was taken of
  std::string name;      // the snapshot's name
  std::string server_name;  // the database holding it
  int64_t size_bytes = 0;
  Time created_at;
};

// A snapshot name: 1 to 63 letters, digits, '.', '_' or '-', starting with
// a letter or digit.
Status CheckSnapshotName(std::string_view name);
// The name for a snapshot taken at t: UTC "20261216-031500".
std::string DefaultSnapshotName(Time t);
// Refuses what "db create" must not make: the checks of CheckDatabaseName
// and any name holding kSnapshotSeparator.
Status CheckNewDatabaseName(std::string_view name);

// The database name for part of database: "<database>/<part>" when that
// fits 63 bytes, else both cut short and a digest of the two appended
// ("<database…>/<part…>~<8 hex>"), so that different pairs never share a
// name.
Result<std::string> SnapshotDatabaseName(std::string_view database, std::string_view part);

// The text kept as a snapshot's comment, and its reading; a comment that
// is not a snapshot's record is nullopt.
std::string snapshotComment(std::string_view database, std::string_view name, Time created_at);
std::optional<Snapshot> parseSnapshotComment(std::string_view comment);

// Every snapshot on the server (of database only, when not empty), by
// database then creation time.
Result<std::vector<Snapshot>> ListSnapshots(Connection& conn, std::string_view database = {});
// The state under its lock, refused when a newer vesk wrote it.
Result<state::Locked> ReadStateForChange(const state::Manager& store);
// The record of a database vesk tracks; an error naming it otherwise.
Result<state::Database> TrackedDatabase(const state::State& st, std::string_view database);

// Parts naming vesk's copies beside a database (SnapshotDatabaseName):
// a restore's and an import's, each built and then retired. Not plain
// words, so no snapshot can have them.
inline constexpr std::string_view kRestorePart = "~restore";
inline constexpr std::string_view kReplacedPart = "~old";
inline constexpr std::string_view kImportPart = "~import";
inline constexpr std::string_view kImportReplacedPart = "~import-old";

// Client sessions on a database, other than this connection.
Result<int64_t> CountSessions(Connection& conn, std::string_view database);
// The role owning a database.
Result<std::string> DatabaseOwner(Connection& conn, std::string_view database);

// Flows of the snapshot commands. None prints; each refuses a state file
// written by a newer vesk before touching the server. An interruption
// (SIGINT, SIGTERM, SIGHUP) while they work cancels the running statement
// and undoes what was built; the run then fails with "interrupted", ending
// with 128 + the signal's number.

// Snapshots a tracked database that has no sessions, under the state lock.
Result<Snapshot> CreateSnapshot(const state::Manager& store, std::string_view database, std::string_view name);
// Snapshots of one tracked database, or of all databases when empty.
Result<std::vector<Snapshot>> SnapshotsOf(const state::Manager& store, std::string_view database);
// Replaces a tracked database with a copy of its snapshot, once confirm
// says so: the copy is built beside it, its sessions are ended and the copy
// takes its name in one transaction. The database keeps its name and owner
// (its role is untouched); the snapshot stays.
enum class Restore { Restored, Declined };
Result<Restore> RestoreSnapshot(const state::Manager& store, std::string_view database, std::string_view name,
                                const std::function<Result<Proceed>(const Snapshot&)>& confirm);
// Drops one snapshot once confirm says so; Absent when there is none of that
// name. A database at the snapshot's name without a snapshot's record is
// refused, named, and left alone.
Result<Removal> RemoveSnapshot(const state::Manager& store, std::string_view database, std::string_view name,
                               const std::function<Result<Proceed>(const Snapshot&)>& confirm);

// Drops every snapshot of database and the marked copies an interrupted
// restore left beside it.
Status DropSnapshotsOf(Connection& conn, std::string_view database);

}  // namespace vesk::postgres
