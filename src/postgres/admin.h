#pragma once
// Administration of the shared stack's Postgres over the wire protocol:
// the superuser connection, and databases each owned by a login role of
// the same name. libpq is loaded on the first connection.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

struct pg_conn;

namespace vesk::postgres {

// The stack's superuser, its database, and where the stack publishes it.
inline constexpr std::string_view kAdminUser = "vesk";
inline constexpr std::string_view kAdminDatabase = "vesk";
inline constexpr int kPort = 5432;
// The superuser's password unless POSTGRES_PASSWORD says otherwise; the
// installed compose.yml falls back to the same value.
inline constexpr std::string_view kDefaultAdminPassword = "hobr";
// Longer identifiers are cut short by the server, so a longer name would
// create, find or drop a different database.
inline constexpr size_t kMaxNameBytes = 63;

// An open connection, closed on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  Connection(Connection&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  void close();

  // Runs one statement with at most one text parameter ($1); rows are ignored.
  Status exec(const std::string& sql, std::optional<std::string_view> param = std::nullopt);
  // exec without parameters that gives up when stop becomes readable:
  // the statement is cancelled on the server, its end awaited, and the
  // result is an error saying it was stopped.
  Status execStoppable(const std::string& sql, int stop);
  // Runs a query yielding one row and reads its first column as text.
  Result<std::string> queryText(const std::string& sql, std::optional<std::string_view> param = std::nullopt) {
    return queryValue(sql, param);
  }
  // Runs a query yielding one row and reads its first column as a boolean.
  Result<bool> queryBool(const std::string& sql, std::optional<std::string_view> param = std::nullopt);
  // Runs a query yielding one row and reads its first column as an integer.
  Result<int64_t> queryInt(const std::string& sql, std::optional<std::string_view> param = std::nullopt);
  // Runs a query and returns every row's columns as text (NULL as empty).
  Result<std::vector<std::vector<std::string>>> queryRows(const std::string& sql,
                                                         std::optional<std::string_view> param = std::nullopt);

  // The libpq handle, for cancelling a running statement from elsewhere.
  pg_conn* native() const { return conn_; }

 private:
  // The text of the first column of the one row a query yields.
  Result<std::string> queryValue(const std::string& sql, std::optional<std::string_view> param);

  pg_conn* conn_ = nullptr;
};

// Opens a connection from a postgres:// URL; the error is libpq's text.
Result<Connection> Connect(const std::string& url);

// postgres://user:password@host:port/database?sslmode=disable, the user
// information percent-encoded.
std::string connectionURL(std::string_view user, std::string_view password, std::string_view host, int port,
                          std::string_view database);

// POSTGRES_PASSWORD, or the default when it is unset or empty.
std::string adminPassword();
// The port the administrative connection uses: always kPort, except under
// the tests, which may point it elsewhere with VESK_TEST_POSTGRES_PORT so
// they never need the stack's own port.
int adminPort();

// The superuser's connection on localhost, to database.
Result<Connection> ConnectAdmin(std::string_view database = kAdminDatabase);

// Refuses the empty name and names longer than the server keeps.
Status CheckDatabaseName(std::string_view name);

// Whether a database of exactly this name exists (case-sensitive).
Result<bool> DatabaseExists(Connection& conn, std::string_view name);
// The bytes the database takes on disk; 0 when there is no such database.
Result<int64_t> DatabaseSize(Connection& conn, std::string_view name);
// Creates the database, then a login role of the same name with password,
// then gives the role the database. Nothing is undone when a step fails.
Status CreateDatabase(Connection& conn, std::string_view name, std::string_view password);
// Ends other sessions on the database, drops it, then drops the role; a
// missing database or role is no failure.
Status DropDatabase(Connection& conn, std::string_view name);

// Drops a login role; a missing one is no failure.
Status DropRole(Connection& conn, std::string_view name);
// Whether a role of exactly this name exists.
Result<bool> RoleExists(Connection& conn, std::string_view name);
// What keeps role from being dropped beyond the databases in going: the
// databases it owns and the objects it owns or has rights on, one line
// each ("database \"x\" (owner)", "3 objects in database \"y\"").
Result<std::vector<std::string>> RoleDependents(Connection& conn, std::string_view role,
                                                const std::vector<std::string>& going);

// The sessions connected to the database, other than conn's own.
Result<int64_t> SessionCount(Connection& conn, std::string_view name);
// A login role with password.
Status CreateRole(Connection& conn, std::string_view name, std::string_view password);
// An empty database owned by an existing role.
Status CreateOwnedDatabase(Connection& conn, std::string_view name, std::string_view owner);

// Creates target as a copy of source made by the server from its files
// (CREATE DATABASE ... TEMPLATE ... STRATEGY FILE_COPY), owned by owner,
// with everything inside still owned as in source. The server refuses
// while source has sessions (IsInUse tells). When stop becomes readable
// the statement is cancelled, and the server removes what it had copied.
Status CopyDatabaseFromTemplate(Connection& conn, std::string_view source, std::string_view target,
                                std::string_view owner, int stop = -1);
// Whether err is the server refusing because another session uses the object.
bool IsInUse(const Error& err);
// Whether err is a copy or statement ended on request, and nothing worse.
bool IsStopped(const Error& err);
// Drops a database that has no role of its own, ending its sessions; a
// missing one is no failure.
Status DropDatabaseOnly(Connection& conn, std::string_view name);

// vesk's mark on a database it makes beside another: a copy being built
// (to be swapped in, or imported) and a replaced one about to be dropped.
// Only a database carrying it is ever dropped as something a killed run
// left behind; a database of the same name without it is somebody else's.
// The mark is the database's comment, set right after its creation.
inline constexpr std::string_view kCopyMarker = "vesk: a copy under construction or being retired; safe to drop";
// Puts the mark on database.
Status MarkCopy(Connection& conn, std::string_view database);
// Whether a database of this name exists and carries the mark.
Result<bool> IsMarkedCopy(Connection& conn, std::string_view database);
enum class Leftover { Absent, Dropped };
// Drops a marked database of this name, ending its sessions; Absent when
// there is none. A database there without the mark is left alone and
// refused with an error naming it.
Result<Leftover> DropLeftoverCopy(Connection& conn, std::string_view name);
// The refusal of a database at a name vesk needs that vesk cannot show it made.
Error NotMadeByVesk(std::string_view name);

// Gives every object of database owned by role from to role to, in one
// transaction over a connection of its own. Every other database that from
// owns stays its own. False, with nothing changed, when objects of other
// roles (the superuser's, say) would be left out.
Result<bool> HandOverObjects(std::string_view database, std::string_view from, std::string_view to);

// Puts database replacement in the place of database target in one
// transaction (their sessions ended; the old target renamed to retired and
// marked, for the caller to drop); until the commit target is untouched.
// What belongs to the database rather than its data comes along: its
// settings (ALTER DATABASE ... SET, per role too), grants, connection limit
// and comment, which replaces replacement's mark.
Status ReplaceDatabase(Connection& conn, std::string_view replacement, std::string_view target,
                       std::string_view retired);
// ReplaceDatabase, tried again a few times while sessions reconnecting
// between the termination and the rename are in the way, until stopped()
// says to give up.
Status ReplaceDatabaseRetrying(Connection& conn, std::string_view replacement, std::string_view target,
                               std::string_view retired, const std::function<bool()>& stopped);
// Fails, for a tracked database, when the server does not have it.
Status RequireOnServer(Connection& conn, std::string_view database);
// Renames replacement to target, where no database is, and takes its mark off.
Status PutInPlace(Connection& conn, std::string_view replacement, std::string_view target);

// SQL text: an identifier in double quotes (quotes doubled, NUL bytes
// removed) and a string literal in single quotes (quotes doubled).
std::string quoteIdentifier(std::string_view name);
std::string quoteLiteral(std::string_view text);

}  // namespace vesk::postgres
