/*
 * Takes, lists, restores and removes point-in-time copies of databases on a Postgres server.
 * CreateSnapshot clones a database under a name derived by SnapshotDatabaseName and then writes a
 * JSON record into the clone's comment. findSnapshot and ListSnapshots read that record back and
 * check it against the name. Restore and removal look the snapshot up, ask the caller's confirm
 * with the state lock let go, then take the lock and look it up again before changing anything.
 * InterruptGuard and two globals carry signals into the create and restore flows, which check for
 * them between statements and drop what they built.
 */
#include "postgres/snapshot.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <tuple>

#include "support/crypto.h"
#include "support/json_out.h"
#include "support/quote.h"

namespace vesk::postgres {
namespace {

// Written by snapshotComment, required by parseSnapshotComment, and repeated as a literal in the
// LIKE pattern of ListSnapshots, so the places must change together. The trailing space is part of
// the prefix.
constexpr std::string_view kCommentPrefix = "vesk snapshot ";
constexpr size_t kDigestDigits = 8;

// ---- interruption ------------------------------------------------------

volatile std::sig_atomic_t g_interrupt = 0;
// Null means there is nothing to cancel: no guard is alive, or it was disarmed. The handler then
// only notes the signal.
std::atomic<PGcancel*> g_cancel{nullptr};

// The signal is noted before the cancel is sent, so by the time the cancelled statement fails in
// the main flow, interrupted() is already true. libpq documents PQcancel as callable from a signal
// handler when its error buffer is a local variable.
void onInterrupt(int sig) {
  g_interrupt = sig;
  if (PGcancel* cancel = g_cancel.load()) {
    char buf[256];
    (void)PQcancel(cancel, buf, sizeof buf);
  }
}

// While alive, SIGINT, SIGTERM and SIGHUP do not end the process: they are
// noted and cancel the statement running on the connection, so the flow
// can undo its work and report. Signals the process ignores stay ignored.
class InterruptGuard {
 public:
  // The PGcancel holds what a cancel request needs, so the handler never touches the connection
  // object itself. Resetting g_interrupt forgets a signal noted under an earlier guard. As both
  // globals are shared, only one guard may be alive at a time.
  explicit InterruptGuard(Connection& conn) : cancel_(PQgetCancel(conn.native())) {
    g_interrupt = 0;
    g_cancel.store(cancel_);
    struct sigaction act {};
    act.sa_handler = onInterrupt;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], nullptr, &saved_[i]);
      // The old action has to be read first to learn whether the signal is ignored, as SIGHUP is
      // under nohup.
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &act, nullptr);
    }
  }
  // A copy would free cancel_ twice and restore the signal actions twice.
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  ~InterruptGuard() {
    // The old actions come back before the pointer is cleared and freed; in the reverse order a
    // signal could make the handler use a freed PGcancel.
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &saved_[i], nullptr);
    disarm();
    PQfreeCancel(cancel_);
  }

  // Stays true after disarm(), so clean-up code can still tell an interruption from an ordinary
  // failure.
  bool interrupted() const { return g_interrupt != 0; }
  // Statements from here on run to their end (clean-up, or the work past
  // the point of no return); signals are still only noted.
  void disarm() { g_cancel.store(nullptr); }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  PGcancel* cancel_;
  // Parallel to kSignals: saved_[i] is the former action of kSignals[i].
  struct sigaction saved_[std::size(kSignals)] {};
};

// ---- SQL steps -----------------------------------------------------------

enum class Connections { Allowed, Refused };

// A file-level copy of templ; it needs templ to have no sessions.
Status createFromTemplate(Connection& conn, std::string_view target, std::string_view templ,
                          std::string_view owner, Connections connections) {
  // Utility statements take no bound parameters, so the names are quoted into the text. The owner
  // is spelled out because the new database would otherwise belong to the connecting role.
  std::string sql = fmt::format("CREATE DATABASE {} TEMPLATE {} STRATEGY FILE_COPY OWNER {}",
                                quoteIdentifier(target), quoteIdentifier(templ), quoteIdentifier(owner));
  // Refusing connections keeps a snapshot unchanged and free of sessions, which it must be to
  // serve as the template of a restore.
  if (connections == Connections::Refused) sql += " ALLOW_CONNECTIONS false";
  return conn.exec(sql);
}

Status commentOnDatabase(Connection& conn, std::string_view database, std::string_view text) {
  return conn.exec(fmt::format("COMMENT ON DATABASE {} IS {}", quoteIdentifier(database), quoteLiteral(text)));
}

// ---- names -----------------------------------------------------------------

bool plainChar(char c) {
  // Explicit ASCII ranges do not depend on the locale. '/' and '~' are left out on purpose: that
  // keeps the separator and parts such as "~restore" out of reach of snapshot names.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// s cut to at most n bytes without splitting a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, size_t n) {
  // s[n] is the first byte to be dropped. While it is a continuation byte (10xxxxxx), the cut
  // falls inside a character and moves left. For "aé" (61 C3 A9) and n = 2, s[2] is A9, so n
  // becomes 1 and "a" is returned. The early return also keeps s[n] within bounds.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// ---- state -----------------------------------------------------------------

Status requireTracked(const state::State& st, std::string_view database) {
  VESK_TRY(TrackedDatabase(st, database));
  return {};
}

// What the server holds under the snapshot's name: nothing, a snapshot, or
// a database without a snapshot's record, which is not vesk's to touch.
struct Found {
  // For Other, the snapshot still holds the names asked for and the server name, which
  // notASnapshot quotes; created_at is set only for Snapshot.
  enum class Kind { None, Snapshot, Other } kind = Kind::None;
  Snapshot snapshot;
};

Result<Found> findSnapshot(Connection& conn, std::string_view database, std::string_view name) {
  VESK_TRY_ASSIGN(std::string server, SnapshotDatabaseName(database, name));
  // A database without a comment gives NULL, turned into an empty string here; that lacks the
  // prefix, so it is reported as Other rather than as a snapshot.
  VESK_TRY_ASSIGN(auto rows, conn.queryRows("SELECT pg_database_size(oid), "
                                            "COALESCE(shobj_description(oid, 'pg_database'), '') "
                                            "FROM pg_database WHERE datname = $1",
                                            server)
                                 .wrap_error("looking up snapshot"));
  if (rows.empty()) return Found{};
  Found found;
  found.snapshot.database = std::string(database);
  found.snapshot.name = std::string(name);
  found.snapshot.server_name = server;
  found.snapshot.size_bytes = std::strtoll(rows[0][0].c_str(), nullptr, 10);
  auto record = parseSnapshotComment(rows[0][1]);
  if (!record) {
    found.kind = Found::Kind::Other;
    return found;
  }
  // A shortened name tells pairs apart by a few digest digits only, and comments can be edited by
  // hand, so the record decides. A mismatch is an error, so no caller restores from or drops
  // another pair's snapshot.
  if (record->database != database || record->name != name) {
    return Error(fmt::format("database {} holds the snapshot {} of {}, not {} of {}", quote(server),
                             quote(record->name), quote(record->database), quote(name), quote(database)));
  }
  found.kind = Found::Kind::Snapshot;
  found.snapshot.created_at = record->created_at;
  return found;
}

// A run stopped by a signal ends as the fork commands do, with 128 + its number.
Error interrupted(std::string_view what) {
  Error e(fmt::format("{}: interrupted", what));
  // SIGINT (2) gives 130 and SIGTERM (15) gives 143. Without a noted signal the error keeps its
  // default ending.
  return g_interrupt != 0 ? e.ending_with(128 + g_interrupt) : e;
}

Error notASnapshot(const Found& found) {
  return Error(fmt::format("database {} is not a snapshot of {} (it has no snapshot record); nothing was dropped",
                           quote(found.snapshot.server_name), quote(found.snapshot.database)));
}

}  // namespace

Status CheckSnapshotName(std::string_view name) {
  // The emptiness test comes first because name[0] is read later in the same condition.
  bool plain = !name.empty() && name.size() <= kMaxNameBytes && std::all_of(name.begin(), name.end(), plainChar) &&
               name[0] != '.' && name[0] != '_' && name[0] != '-';
  if (plain) return {};
  return Error(fmt::format(
      "snapshot name {} is not a plain word (up to 63 letters, digits, '.', '_' or '-', starting with a letter or "
      "digit)",
      quote(name)));
}

std::string DefaultSnapshotName(Time t) {
  std::string s = format_rfc3339(t);  // 2026-12-16T03:15:00Z
  // Picks the digits out by fixed position, so it relies on a four-digit year. The result passes
  // CheckSnapshotName. Two calls within one second give the same name, and CreateSnapshot then
  // refuses the second.
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) + s.substr(14, 2) +
         s.substr(17, 2);
}

Status CheckNewDatabaseName(std::string_view name) {
  VESK_TRY(CheckDatabaseName(name));
  if (name.find(kSnapshotSeparator) == std::string_view::npos) return {};
  return Error(fmt::format("database name {} contains \"{}\", which vesk keeps for snapshots", quote(name),
                           kSnapshotSeparator));
}

Result<std::string> SnapshotDatabaseName(std::string_view database, std::string_view part) {
  // The 1 is the separator. Names that fit stay readable and carry no digest.
  if (database.size() + 1 + part.size() <= kMaxNameBytes) {
    return std::string(database) + kSnapshotSeparator + std::string(part);
  }
  // The NUL marks where the database name ends, so ("ab", "c") and ("a", "bc") are hashed as
  // different input.
  std::string pair = std::string(database) + '\0' + std::string(part);
  VESK_TRY_ASSIGN(std::string digest, crypto::sha256(pair));
  // With a 63-byte limit this leaves 63 - 2 - 8 = 53 bytes for both names. The part gets at most
  // 53 / 3 = 17 and the database the rest. A 60-byte database with a 30-byte part is cut to 36 and
  // 17: 36 + 1 + 17 + 1 + 8 = 63.
  constexpr size_t kRoom = kMaxNameBytes - 2 - kDigestDigits;  // separator and '~'
  std::string_view partCut = cutUTF8(part, std::min<size_t>(part.size(), kRoom / 3));
  std::string_view databaseCut = cutUTF8(database, kRoom - partCut.size());
  return fmt::format("{}{}{}~{}", databaseCut, kSnapshotSeparator, partCut,
                     crypto::hex(digest).substr(0, kDigestDigits));
}

std::string snapshotComment(std::string_view database, std::string_view name, Time created_at) {
  json::Value record = json::Value::object();
  record["database"] = std::string(database);
  record["snapshot"] = std::string(name);
  // Nanoseconds are kept so that ListSnapshots can order snapshots taken within the same second.
  record["created_at"] = format_rfc3339_nano(created_at);
  // Compact output on one line. The replace handler substitutes invalid UTF-8, where the default
  // handler would throw.
  return std::string(kCommentPrefix) + record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fills only what the record holds; server_name and size_bytes are left for the caller. A wrong
// prefix, broken JSON, a missing or non-string field and an unreadable time all give nullopt, so a
// hand-written comment is never an error.
std::optional<Snapshot> parseSnapshotComment(std::string_view comment) {
  if (!comment.starts_with(kCommentPrefix)) return std::nullopt;
  json::Value record;
  std::string error;
  if (!json::parse(comment.substr(kCommentPrefix.size()), record, error) || !record.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto database = text("database"), name = text("snapshot"), created = text("created_at");
  if (!database || !name || !created) return std::nullopt;
  auto t = parse_rfc3339(*created);
  if (!t) return std::nullopt;
  Snapshot s;
  s.database = *database;
  s.name = *name;
  s.created_at = *t;
  return s;
}

Result<std::vector<Snapshot>> ListSnapshots(Connection& conn, std::string_view database) {
  VESK_TRY_ASSIGN(auto rows,
                  conn.queryRows("SELECT datname, pg_database_size(oid), shobj_description(oid, 'pg_database') "
                                 "FROM pg_database WHERE shobj_description(oid, 'pg_database') LIKE 'vesk snapshot %'")
                      .wrap_error("listing snapshots"));
  std::vector<Snapshot> out;
  for (const auto& row : rows) {
    auto s = parseSnapshotComment(row[2]);
    // The LIKE pattern only narrows the rows; a comment that has the prefix but no readable record
    // is skipped here.
    if (!s || (!database.empty() && s->database != database)) continue;
    // Only a database under the name the pair derives is the pair's snapshot.
    auto expected = SnapshotDatabaseName(s->database, s->name);
    if (!expected || *expected != row[0]) continue;
    s->server_name = row[0];
    s->size_bytes = std::strtoll(row[1].c_str(), nullptr, 10);
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    // The tuple holds references into a and b, which outlive the comparison. The name settles
    // equal times, so the order is stable from run to run.
    auto key = [](const Snapshot& s) {
      return std::tie(s.database, s.created_at.unix_seconds, s.created_at.nanos, s.name);
    };
    return key(a) < key(b);
  });
  return out;
}

// The returned value carries the state lock along with the state, so a caller holds the lock for
// as long as it keeps the value or until it calls lock.release().
Result<state::Locked> ReadStateForChange(const state::Manager& store) {
  auto locked = store.Read();
  if (!locked) return locked.error().wrap("reading state");
  VESK_TRY(state::checkWritable(locked->state));
  return locked;
}

Result<state::Database> TrackedDatabase(const state::State& st, std::string_view database) {
  auto it = st.Databases.find(std::string(database));
  if (it == st.Databases.end()) return Error(fmt::format("database {} is not tracked by vesk", quote(database)));
  return it->second;
}

// Background processes such as autovacuum workers are left out by the backend type, and this
// connection by its pid.
Result<int64_t> CountSessions(Connection& conn, std::string_view database) {
  return conn
      .queryInt("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND backend_type = 'client backend' "
                "AND pid <> pg_backend_pid()",
                database)
      .wrap_error(fmt::format("counting sessions on {}", database));
}

Result<std::string> DatabaseOwner(Connection& conn, std::string_view database) {
  VESK_TRY_ASSIGN(auto rows,
                  conn.queryRows("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1", database)
                      .wrap_error(fmt::format("reading the owner of {}", database)));
  if (rows.empty()) return Error(fmt::format("database {} does not exist", quote(database)));
  return rows[0][0];
}

Result<Snapshot> CreateSnapshot(const state::Manager& store, std::string_view database, std::string_view name) {
  VESK_TRY(CheckDatabaseName(database));
  VESK_TRY(CheckSnapshotName(name));
  // Held to the end of the function, so other commands that take the state lock cannot change the
  // state while the copy is made.
  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  VESK_TRY(requireTracked(locked.state, database));
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  VESK_TRY(RequireOnServer(conn, database));
  VESK_TRY_ASSIGN(Found found, findSnapshot(conn, database, name));
  if (found.kind == Found::Kind::Other) return notASnapshot(found);
  if (found.kind != Found::Kind::None) {
    return Error(fmt::format("snapshot {} of database {} already exists", quote(name), quote(database)));
  }
  // CREATE DATABASE refuses a template that others are connected to. Counting first gives a
  // message that says what to do; a session that opens after the count still makes the copy itself
  // fail.
  VESK_TRY_ASSIGN(int64_t sessions, CountSessions(conn, database));
  if (sessions > 0) {
    return Error(fmt::format(
        "database {} has {} {}; a snapshot needs it idle — stop what uses it first (for a project: vesk project "
        "down)",
        quote(database), sessions, sessions == 1 ? "session" : "sessions"));
  }
  VESK_TRY_ASSIGN(std::string owner, DatabaseOwner(conn, database));
  VESK_TRY_ASSIGN(std::string server, SnapshotDatabaseName(database, name));
  std::string what = fmt::format("creating snapshot {} of database {}", quote(name), quote(database));

  // The time is taken just before the copy starts, and the size stays 0 until the copy exists to
  // be measured. The initialisers follow the field order of Snapshot.
  Snapshot snap{std::string(database), std::string(name), server, 0, now_utc()};
  InterruptGuard guard(conn);
  Status made = createFromTemplate(conn, server, database, owner, Connections::Refused);
  if (!made.ok()) return guard.interrupted() ? interrupted(what) : made.error().wrap(what);
  Status recorded;
  // A signal that arrives between two statements has nothing to cancel and is only noted, so it is
  // checked both before and after the comment is written.
  if (guard.interrupted()) {
    recorded = interrupted(what);
  } else if (Status c = commentOnDatabase(conn, server, snapshotComment(database, name, snap.created_at)); !c.ok()) {
    recorded = c.error().wrap(what);
  } else if (guard.interrupted()) {
    recorded = interrupted(what);
  }
  // CREATE DATABASE cannot run in a transaction block, so the copy and its record cannot be rolled
  // back together. A copy without its record would count as a foreign database and block this
  // name, so it is dropped by hand. Disarming first keeps a second signal from cancelling that
  // drop.
  if (!recorded.ok()) {
    guard.disarm();
    (void)DropDatabaseOnly(conn, server);
    return recorded.error();
  }
  // The snapshot is complete here, with its record written, and later signals no longer undo it.
  guard.disarm();
  VESK_TRY_ASSIGN(snap.size_bytes, DatabaseSize(conn, server));
  return snap;
}

Result<std::vector<Snapshot>> SnapshotsOf(const state::Manager& store, std::string_view database) {
  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  if (!database.empty()) VESK_TRY(requireTracked(locked.state, database));
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  return ListSnapshots(conn, database);
}

Result<Restore> RestoreSnapshot(const state::Manager& store, std::string_view database, std::string_view name,
                                const std::function<Result<Proceed>(const Snapshot&)>& confirm) {
  VESK_TRY(CheckDatabaseName(database));
  VESK_TRY(CheckSnapshotName(name));
  {
    // The question is asked without the lock; everything is checked again
    // under it afterwards.
    VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
    VESK_TRY(requireTracked(locked.state, database));
  }
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  // Run once to show the snapshot to confirm and once more under the lock, because the database or
  // snapshot may have gone while the question was open.
  auto lookUp = [&]() -> Result<Snapshot> {
    VESK_TRY(RequireOnServer(conn, database));
    VESK_TRY_ASSIGN(Found found, findSnapshot(conn, database, name));
    switch (found.kind) {
      case Found::Kind::None:
        return Error(fmt::format("database {} has no snapshot {}", quote(database), quote(name)));
      case Found::Kind::Other:
        return notASnapshot(found);
      case Found::Kind::Snapshot:
        break;
    }
    return found.snapshot;
  };
  VESK_TRY_ASSIGN(Snapshot asked, lookUp());
  VESK_TRY_ASSIGN(Proceed proceed, confirm(asked));
  if (proceed == Proceed::No) return Restore::Declined;

  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  VESK_TRY(requireTracked(locked.state, database));
  VESK_TRY_ASSIGN(Snapshot snap, lookUp());
  // Read from the live database rather than from the snapshot, so an owner changed since the
  // snapshot was taken is kept.
  VESK_TRY_ASSIGN(std::string owner, DatabaseOwner(conn, database));
  // For a database "shop" these are "shop/~restore", the new copy being built, and "shop/~old",
  // the name the replaced database gets in the swap.
  VESK_TRY_ASSIGN(std::string copy, SnapshotDatabaseName(database, kRestorePart));
  VESK_TRY_ASSIGN(std::string old, SnapshotDatabaseName(database, kReplacedPart));
  std::string what = fmt::format("restoring database {} from snapshot {}", quote(database), quote(name));
  // Left behind by a run that was killed outright; only vesk's own go.
  for (const std::string& leftover : {copy, old}) VESK_TRY_WRAP(DropLeftoverCopy(conn, leftover), what);

  InterruptGuard guard(conn);
  bool made = false;
  // The single way out for failures up to the swap. It must stop cancelling before it drops the
  // copy, and a noted signal takes the place of the error it caused, so the run ends with the
  // signal's status.
  auto undo = [&](Error e) -> Error {
    guard.disarm();
    if (made) (void)DropDatabaseOnly(conn, copy);
    return guard.interrupted() ? interrupted(what) : e.wrap(what);
  };
  // A cancelled CREATE DATABASE leaves nothing behind.
  Status built = createFromTemplate(conn, copy, snap.server_name, owner, Connections::Allowed);
  if (!built.ok()) return undo(built.error().wrap("copying the snapshot"));
  // Set only once the copy exists, so a failed creation makes undo drop nothing.
  made = true;
  // The mark lets a later restore, or DropSnapshotsOf, recognise the copy as vesk's own if this
  // run is killed before it finishes.
  if (Status marked = MarkCopy(conn, copy); !marked.ok()) return undo(marked.error());
  if (guard.interrupted()) return undo(Error("interrupted"));
  // The callback lets the retries stop on a signal that arrives while no statement is running.
  Status swapped = ReplaceDatabaseRetrying(conn, copy, database, old, [&] { return guard.interrupted(); });
  if (!swapped.ok()) return undo(swapped.error().wrap(fmt::format("replacing database {}", quote(database))));
  // Past the commit the database is restored: the old copy goes whatever
  // arrives now.
  guard.disarm();
  // Not routed through undo: the new data is already live, so a failed drop reports the leftover
  // copy and leaves the restored database alone.
  VESK_TRY_WRAP(DropDatabaseOnly(conn, old),
                fmt::format("database {} is restored, but its replaced copy {} is left", quote(database), quote(old)));
  return Restore::Restored;
}

Result<Removal> RemoveSnapshot(const state::Manager& store, std::string_view database, std::string_view name,
                               const std::function<Result<Proceed>(const Snapshot&)>& confirm) {
  VESK_TRY(CheckDatabaseName(database));
  VESK_TRY(CheckSnapshotName(name));
  // Declared out here because lookUp uses it in both passes; it is connected only after the state
  // has been read and accepted.
  Connection conn;
  // The snapshot, or nullopt when there is none (for a tracked database).
  auto lookUp = [&](const state::State& st) -> Result<std::optional<Snapshot>> {
    // The server is asked before the state, so the snapshot of a database that is no longer
    // tracked can still be removed.
    VESK_TRY_ASSIGN(Found found, findSnapshot(conn, database, name));
    if (found.kind == Found::Kind::Other) return notASnapshot(found);
    if (found.kind == Found::Kind::Snapshot) return std::optional<Snapshot>(found.snapshot);
    // Nothing to remove is fine, but only for a database vesk knows.
    VESK_TRY(requireTracked(st, database));
    return std::optional<Snapshot>();
  };
  {
    // The question is asked without the lock; the snapshot is looked up
    // again under it before anything is dropped.
    VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
    VESK_TRY_ASSIGN(conn, ConnectAdmin());
    VESK_TRY_ASSIGN(std::optional<Snapshot> asked, lookUp(locked.state));
    if (!asked) return Removal::Absent;
    // Other commands can work while the user thinks about the answer; the lock is taken afresh
    // below.
    locked.lock.release();
    VESK_TRY_ASSIGN(Proceed proceed, confirm(*asked));
    if (proceed == Proceed::No) return Removal::Declined;
  }
  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  VESK_TRY_ASSIGN(std::optional<Snapshot> snap, lookUp(locked.state));
  // The snapshot may have been removed during the question; that counts as Absent, not as a
  // failure.
  if (!snap) return Removal::Absent;
  VESK_TRY_WRAP(DropDatabaseOnly(conn, snap->server_name),
                fmt::format("removing snapshot {} of database {}", quote(name), quote(database)));
  return Removal::Dropped;
}

// The database must be named: with an empty name ListSnapshots would return the snapshots of every
// database. The first failed drop ends the run, and a repeated call goes on with what is left,
// since dropped snapshots are no longer listed.
Status DropSnapshotsOf(Connection& conn, std::string_view database) {
  VESK_TRY_ASSIGN(std::vector<Snapshot> snaps, ListSnapshots(conn, database));
  for (const Snapshot& s : snaps) {
    VESK_TRY_WRAP(DropDatabaseOnly(conn, s.server_name),
                  fmt::format("removing snapshot {} of database {}", quote(s.name), quote(database)));
  }
  // A database there that vesk did not make is not in the way of this
  // removal, so it stays without complaint.
  for (std::string_view part : {kRestorePart, kReplacedPart, kImportPart, kImportReplacedPart}) {
    // These copies carry no snapshot record, so ListSnapshots does not return them; they are found
    // by their derived names, and only marked ones are dropped.
    VESK_TRY_ASSIGN(std::string leftover, SnapshotDatabaseName(database, part));
    VESK_TRY_ASSIGN(bool marked, IsMarkedCopy(conn, leftover));
    if (marked) VESK_TRY(DropDatabaseOnly(conn, leftover));
  }
  return {};
}

}  // namespace vesk::postgres
