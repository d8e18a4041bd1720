#include "postgres/admin.h"
#include "support/strings.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "support/json_out.h"
#include "support/quote.h"

namespace vesk::postgres {
namespace {

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string connError(const PGconn* conn) {
  const char* msg = PQerrorMessage(conn);
  return trimEnd(msg ? msg : "");
}

// A server's error as "ERROR: <message> (SQLSTATE <code>)"; failures that
// never reached the server keep libpq's own text.
std::string resultError(const PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return connError(conn);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string out = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (code) out += fmt::format(" (SQLSTATE {})", code);
  return out;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

Status wrapped(Status st, std::string_view context) {
  if (st) return st;
  return st.error().wrap(context);
}

// Notices ("database ... does not exist, skipping") are not for the user.
void ignoreNotice(void*, const char*) {}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (conn_) PQfinish(std::exchange(conn_, nullptr));
}

Status Connection::exec(const std::string& sql, std::optional<std::string_view> param) {
  std::string value(param.value_or(""));
  const char* values[] = {value.c_str()};
  ResultPtr res(PQexecParams(conn_, sql.c_str(), param ? 1 : 0, nullptr, values, nullptr, nullptr, 0), PQclear);
  auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Error(resultError(conn_, res.get()));
  return {};
}

Result<std::string> Connection::queryValue(const std::string& sql, std::optional<std::string_view> param) {
  std::string value(param.value_or(""));
  const char* values[] = {value.c_str()};
  ResultPtr res(PQexecParams(conn_, sql.c_str(), param ? 1 : 0, nullptr, values, nullptr, nullptr, 0), PQclear);
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return Error(resultError(conn_, res.get()));
  if (PQntuples(res.get()) != 1 || PQnfields(res.get()) < 1) return Error("expected one row");
  if (PQgetisnull(res.get(), 0, 0)) return Error("cannot read NULL");
  return std::string(PQgetvalue(res.get(), 0, 0));
}

Result<bool> Connection::queryBool(const std::string& sql, std::optional<std::string_view> param) {
  VESK_TRY_ASSIGN(std::string text, queryValue(sql, param));
  if (text == "t") return true;
  if (text == "f") return false;
  return Error(fmt::format("cannot read {} as a boolean", quote(text)));
}

Result<int64_t> Connection::queryInt(const std::string& sql, std::optional<std::string_view> param) {
  VESK_TRY_ASSIGN(std::string text, queryValue(sql, param));
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0) return Error(fmt::format("cannot read {} as an integer", quote(text)));
  return static_cast<int64_t>(n);
}

Result<std::vector<std::vector<std::string>>> Connection::queryRows(const std::string& sql,
                                                                   std::optional<std::string_view> param) {
  std::string value(param.value_or(""));
  const char* values[] = {value.c_str()};
  ResultPtr res(PQexecParams(conn_, sql.c_str(), param ? 1 : 0, nullptr, values, nullptr, nullptr, 0), PQclear);
  if (!res || PQresultStatus(res.get()) != PGRES_TUPLES_OK) return Error(resultError(conn_, res.get()));
  std::vector<std::vector<std::string>> rows;
  int n = PQntuples(res.get()), fields = PQnfields(res.get());
  for (int r = 0; r < n; ++r) {
    std::vector<std::string> row;
    for (int f = 0; f < fields; ++f) row.emplace_back(PQgetisnull(res.get(), r, f) ? "" : PQgetvalue(res.get(), r, f));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Connection> Connect(const std::string& url) {
  PGconn* raw = PQconnectdb(url.c_str());
  if (!raw) return Error(connError(nullptr));
  Connection conn(raw);
  if (PQstatus(raw) != CONNECTION_OK) return Error(connError(raw));
  PQsetNoticeProcessor(raw, ignoreNotice, nullptr);
  return conn;
}

std::string connectionURL(std::string_view user, std::string_view password, std::string_view host, int port,
                          std::string_view database) {
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode=disable", strings::percent_encode(user), strings::percent_encode(password),
                     host, port, strings::percent_encode(database));
}

std::string adminPassword() {
  const char* v = std::getenv("POSTGRES_PASSWORD");
  return v && *v ? std::string(v) : std::string(kDefaultAdminPassword);
}

int adminPort() {
  const char* v = std::getenv("VESK_TEST_POSTGRES_PORT");
  if (!v || !*v) return kPort;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : kPort;
}

Result<Connection> ConnectAdmin(std::string_view database) {
  int port = adminPort();
  auto conn = Connect(connectionURL(kAdminUser, adminPassword(), "localhost", port, database));
  if (!conn) {
    return conn.error().wrap(
        fmt::format("couldn't connect to postgres on localhost:{} — is vesk running? Try 'vesk up'", port));
  }
  return conn;
}

Status CheckDatabaseName(std::string_view name) {
  if (name.empty()) return Error("database name cannot be empty");
  if (name.size() > kMaxNameBytes) return Error(fmt::format("database name {} is longer than 63 bytes", quote(name)));
  return {};
}

Result<bool> DatabaseExists(Connection& conn, std::string_view name) {
  return conn.queryBool("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1)", name)
      .wrap_error("checking database existence");
}

Result<int64_t> DatabaseSize(Connection& conn, std::string_view name) {
  return conn
      .queryInt("SELECT COALESCE((SELECT pg_database_size(oid) FROM pg_database WHERE datname = $1), 0)", name)
      .wrap_error("measuring database " + std::string(name));
}

Status CreateDatabase(Connection& conn, std::string_view name, std::string_view password) {
  VESK_TRY(CheckDatabaseName(name));
  std::string ident = quoteIdentifier(name);
  VESK_TRY_WRAP(conn.exec("CREATE DATABASE " + ident), fmt::format("creating database {}", name));
  VESK_TRY_WRAP(conn.exec("CREATE USER " + ident + " WITH PASSWORD " + quoteLiteral(password)),
                fmt::format("creating user {}", name));
  VESK_TRY_WRAP(conn.exec("ALTER DATABASE " + ident + " OWNER TO " + ident),
                fmt::format("granting ownership of {}", name));
  return {};
}

Status DropDatabase(Connection& conn, std::string_view name) {
  VESK_TRY(CheckDatabaseName(name));
  std::string ident = quoteIdentifier(name);
  VESK_TRY_WRAP(conn.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = $1 AND pid <> pg_backend_pid()",
                          name),
                fmt::format("terminating connections for {}", name));
  VESK_TRY_WRAP(conn.exec("DROP DATABASE IF EXISTS " + ident), fmt::format("dropping database {}", name));
  VESK_TRY_WRAP(conn.exec("DROP USER IF EXISTS " + ident), fmt::format("dropping user {}", name));
  return {};
}

Status Connection::execStoppable(const std::string& sql, int stop) {
  if (PQsendQuery(conn_, sql.c_str()) != 1) return Error(connError(conn_));
  bool cancelled = false;
  std::string failure;
  for (;;) {
    if (PQconsumeInput(conn_) != 1) return Error(connError(conn_));
    while (!PQisBusy(conn_)) {
      PGresult* raw = PQgetResult(conn_);
      if (!raw) {
        if (cancelled) return Error("stopped");
        if (!failure.empty()) return Error(failure);
        return {};
      }
      ResultPtr res(raw, PQclear);
      auto status = PQresultStatus(raw);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
        failure = resultError(conn_, raw);
    }
    const int sock = PQsocket(conn_);
    if (sock < 0) return Error(connError(conn_));
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    const bool watch = stop >= 0 && !cancelled;
    if (watch) FD_SET(stop, &readable);
    if (::select(std::max(sock, watch ? stop : -1) + 1, &readable, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return Error("waiting for the server: " + errno_text(errno), errno);
    }
    if (watch && FD_ISSET(stop, &readable)) {
      cancelled = true;
      // Failing to ask leaves the statement to finish; its end is awaited either way.
      if (PGcancel* c = PQgetCancel(conn_)) {
        char err[256];
        (void)PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
      }
    }
  }
}

Status DropRole(Connection& conn, std::string_view name) {
  VESK_TRY(CheckDatabaseName(name));
  return wrapped(conn.exec("DROP ROLE IF EXISTS " + quoteIdentifier(name)), fmt::format("dropping user {}", name));
}

Result<bool> RoleExists(Connection& conn, std::string_view name) {
  return conn.queryBool("SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)", name)
      .wrap_error(fmt::format("checking role {}", name));
}

Result<std::vector<std::string>> RoleDependents(Connection& conn, std::string_view role,
                                                const std::vector<std::string>& going) {
  std::string names;
  for (const auto& g : going) names += (names.empty() ? "" : ", ") + quoteLiteral(g);
  std::string sql =
      "WITH r AS (SELECT oid FROM pg_roles WHERE rolname = $1), "
      "gone AS (SELECT oid FROM pg_database WHERE datname = ANY (ARRAY[" +
      names +
      "]::text[])) "
      "SELECT 0, pg_describe_object(s.classid, s.objid, s.objsubid) || "
      "CASE s.deptype WHEN 'o' THEN ' (owner)' WHEN 'a' THEN ' (rights)' ELSE '' END "
      "FROM pg_shdepend s WHERE s.dbid = 0 AND s.refclassid = 'pg_authid'::regclass "
      "AND s.refobjid = (SELECT oid FROM r) "
      "AND NOT (s.classid = 'pg_database'::regclass AND s.objid IN (SELECT oid FROM gone)) "
      "UNION ALL "
      "SELECT 1, count(*) || ' object' || CASE WHEN count(*) = 1 THEN '' ELSE 's' END || "
      "' owned or granted in database ' || quote_ident(d.datname) "
      "FROM pg_shdepend s JOIN pg_database d ON d.oid = s.dbid "
      "WHERE s.refclassid = 'pg_authid'::regclass AND s.refobjid = (SELECT oid FROM r) "
      "AND s.dbid NOT IN (SELECT oid FROM gone) GROUP BY d.datname ORDER BY 1, 2";
  VESK_TRY_ASSIGN(auto rows, conn.queryRows(sql, role).wrap_error(fmt::format("reading what role {} owns", role)));
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row[1]);
  return out;
}

Result<int64_t> SessionCount(Connection& conn, std::string_view name) {
  return conn
      .queryInt("SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()", name)
      .wrap_error(fmt::format("counting sessions of {}", name));
}

Status CreateRole(Connection& conn, std::string_view name, std::string_view password) {
  VESK_TRY(CheckDatabaseName(name));
  return wrapped(conn.exec("CREATE USER " + quoteIdentifier(name) + " WITH PASSWORD " + quoteLiteral(password)),
                 fmt::format("creating user {}", name));
}

Status CreateOwnedDatabase(Connection& conn, std::string_view name, std::string_view owner) {
  VESK_TRY(CheckDatabaseName(name));
  return wrapped(conn.exec("CREATE DATABASE " + quoteIdentifier(name) + " OWNER " + quoteIdentifier(owner)),
                 fmt::format("creating database {}", name));
}

Status CopyDatabaseFromTemplate(Connection& conn, std::string_view source, std::string_view target,
                                std::string_view owner, int stop) {
  VESK_TRY(CheckDatabaseName(source));
  VESK_TRY(CheckDatabaseName(target));
  return wrapped(conn.execStoppable("CREATE DATABASE " + quoteIdentifier(target) + " TEMPLATE " +
                                        quoteIdentifier(source) + " STRATEGY FILE_COPY OWNER " + quoteIdentifier(owner),
                                    stop),
                 fmt::format("copying database {} to {}", source, target));
}

bool IsInUse(const Error& err) { return err.message().find("(SQLSTATE 55006)") != std::string::npos; }

bool IsStopped(const Error& err) {
  std::string_view m = err.message();
  return m == "stopped" || m.ends_with(": stopped") || m.ends_with(" stopped");
}

Status DropDatabaseOnly(Connection& conn, std::string_view name) {
  VESK_TRY(CheckDatabaseName(name));
  return wrapped(conn.exec("DROP DATABASE IF EXISTS " + quoteIdentifier(name) + " WITH (FORCE)"),
                 fmt::format("dropping database {}", name));
}

Status MarkCopy(Connection& conn, std::string_view database) {
  VESK_TRY(CheckDatabaseName(database));
  return wrapped(conn.exec("COMMENT ON DATABASE " + quoteIdentifier(database) + " IS " + quoteLiteral(kCopyMarker)),
                 fmt::format("marking database {} as vesk's copy", database));
}

Result<bool> IsMarkedCopy(Connection& conn, std::string_view database) {
  return conn
      .queryBool("SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = $1 "
                 "AND shobj_description(oid, 'pg_database') = " +
                     quoteLiteral(kCopyMarker) + ")",
                 database)
      .wrap_error(fmt::format("checking database {}", database));
}

Error NotMadeByVesk(std::string_view name) {
  return Error(fmt::format("database {} is in the way and vesk did not make it; nothing was dropped — drop or rename "
                           "it yourself if it is safe to lose",
                           quote(name)));
}

Result<Leftover> DropLeftoverCopy(Connection& conn, std::string_view name) {
  VESK_TRY(CheckDatabaseName(name));
  VESK_TRY_ASSIGN(bool exists, DatabaseExists(conn, name));
  if (!exists) return Leftover::Absent;
  VESK_TRY_ASSIGN(bool marked, IsMarkedCopy(conn, name));
  if (!marked) return NotMadeByVesk(name);
  VESK_TRY(DropDatabaseOnly(conn, name));
  return Leftover::Dropped;
}

Result<bool> HandOverObjects(std::string_view database, std::string_view from, std::string_view to) {
  auto handOver = [&]() -> Result<bool> {
    VESK_TRY_ASSIGN(Connection conn, ConnectAdmin(database));
    // One statement, one transaction, one round trip. REASSIGN OWNED also
    // gives away the databases themselves; they are taken back before the
    // end, so nobody ever sees them moved. Objects of any other role (the
    // superuser's, say) would stay theirs: then everything is undone.
    Status done = conn.exec(
        "DO $vesk$ DECLARE "
        "  kept name[] := ARRAY(SELECT d.datname FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba "
        "    WHERE r.rolname = " + quoteLiteral(from) + " AND d.datname <> current_database()); "
        "  d name; me oid; others bigint; "
        "BEGIN "
        "  EXECUTE format('REASSIGN OWNED BY %I TO %I', " + quoteLiteral(from) + ", " + quoteLiteral(to) + "); "
        "  FOREACH d IN ARRAY kept LOOP "
        "    EXECUTE format('ALTER DATABASE %I OWNER TO %I', d, " + quoteLiteral(from) + "); "
        "  END LOOP; "
        "  me := (SELECT oid FROM pg_roles WHERE rolname = " + quoteLiteral(to) + "); "
        "  WITH s AS (SELECT oid FROM pg_namespace WHERE nspname NOT IN ('pg_catalog', 'information_schema') "
        "    AND nspname NOT LIKE 'pg\\_%') "
        "  SELECT (SELECT count(*) FROM pg_class WHERE relnamespace IN (SELECT oid FROM s) AND relowner <> me) + "
        "    (SELECT count(*) FROM pg_proc WHERE pronamespace IN (SELECT oid FROM s) AND proowner <> me) + "
        "    (SELECT count(*) FROM pg_type WHERE typnamespace IN (SELECT oid FROM s) AND typowner <> me) + "
        "    (SELECT count(*) FROM pg_namespace WHERE oid IN (SELECT oid FROM s) "
        "      AND nspowner NOT IN (me, 'pg_database_owner'::regrole)) INTO others; "
        "  IF others > 0 THEN RAISE EXCEPTION 'objects of other roles' USING ERRCODE = 'VK001'; END IF; "
        "END $vesk$");
    if (done) return true;
    if (done.error().message().find("(SQLSTATE VK001)") != std::string::npos) return false;
    return done.error();
  };
  return handOver().wrap_error(fmt::format("giving the objects of {} to {}", database, to));
}

namespace {

// Settings whose value is a list of names; the server keeps them quoted,
// so each element is given back as a literal of its own.
bool isNameList(std::string_view setting) {
  for (std::string_view n : {"local_preload_libraries", "search_path", "session_preload_libraries",
                             "shared_preload_libraries", "temp_tablespaces", "unix_socket_directories"}) {
    if (strings::to_lower(setting) == n) return true;
  }
  return false;
}

// The elements of a stored list value: names, each bare or double-quoted
// with doubled quotes, separated by commas and blanks.
std::vector<std::string> splitNameList(std::string_view value) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [&] { return i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n'); };
  while (blank()) ++i;
  if (i == value.size()) return out;
  for (;;) {
    std::string name;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size(); ++i) {
        if (value[i] == '"') {
          if (i + 1 < value.size() && value[i + 1] == '"') {
            name += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          name += value[i];
        }
      }
    } else {
      while (i < value.size() && value[i] != ',' && !blank()) name += value[i++];
    }
    out.push_back(std::move(name));
    while (blank()) ++i;
    if (i >= value.size() || value[i] != ',') return out;
    ++i;
    while (blank()) ++i;
  }
}

// "name=value" as kept in pg_db_role_setting, as the SET clause giving it.
std::string setClause(std::string_view entry) {
  size_t eq = entry.find('=');
  std::string_view name = entry.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view{} : entry.substr(eq + 1);
  std::string out = "SET " + quoteIdentifier(name) + " TO ";
  if (!isNameList(name)) return out + quoteLiteral(value);
  std::string list;
  for (const auto& element : splitNameList(value)) list += (list.empty() ? "" : ", ") + quoteLiteral(element);
  return out + (list.empty() ? "''" : list);
}

// Statements giving database what from has beyond its data and owner: its
// settings (for everyone and per role), its grants, its connection limit and
// its comment, which for a marked copy is the one thing it had not.
Result<std::vector<std::string>> propertiesOf(Connection& conn, std::string_view from, std::string_view database) {
  const std::string target = quoteIdentifier(database);
  std::vector<std::string> out;
  VESK_TRY_ASSIGN(auto settings,
                  conn.queryRows("SELECT COALESCE(r.rolname, ''), c.entry FROM pg_db_role_setting s "
                                 "JOIN pg_database d ON d.oid = s.setdatabase "
                                 "LEFT JOIN pg_roles r ON r.oid = s.setrole "
                                 "CROSS JOIN LATERAL unnest(s.setconfig) AS c(entry) "
                                 "WHERE d.datname = $1 ORDER BY 1, 2",
                                 from));
  for (const auto& row : settings) {
    std::string prefix = row[0].empty() ? "ALTER DATABASE " + target + " "
                                        : "ALTER ROLE " + quoteIdentifier(row[0]) + " IN DATABASE " + target + " ";
    out.push_back(prefix + setClause(row[1]));
  }
  VESK_TRY_ASSIGN(auto database_row,
                  conn.queryRows("SELECT datacl IS NULL, datconnlimit, "
                                 "COALESCE(shobj_description(oid, 'pg_database'), ''), "
                                 "shobj_description(oid, 'pg_database') IS NULL, pg_get_userbyid(datdba) "
                                 "FROM pg_database WHERE datname = $1",
                                 from));
  if (database_row.empty()) return Error(fmt::format("database {} does not exist", quote(from)));
  const auto& d = database_row[0];
  if (d[0] != "t") {
    // From no grants at all: then each of from's, as the owner gave them.
    out.push_back("REVOKE ALL ON DATABASE " + target + " FROM PUBLIC");
    out.push_back("REVOKE ALL ON DATABASE " + target + " FROM " + quoteIdentifier(d[4]));
    VESK_TRY_ASSIGN(auto grants,
                    conn.queryRows("SELECT COALESCE(r.rolname, ''), a.privilege_type, a.is_grantable "
                                   "FROM pg_database d CROSS JOIN LATERAL aclexplode(d.datacl) a "
                                   "LEFT JOIN pg_roles r ON r.oid = a.grantee "
                                   "WHERE d.datname = $1 ORDER BY 1, 2",
                                   from));
    for (const auto& g : grants) {
      std::string grantee = g[0].empty() ? "PUBLIC" : quoteIdentifier(g[0]);
      out.push_back("GRANT " + g[1] + " ON DATABASE " + target + " TO " + grantee +
                    (g[2] == "t" ? " WITH GRANT OPTION" : ""));
    }
  }
  if (d[1] != "-1") out.push_back("ALTER DATABASE " + target + " CONNECTION LIMIT " + d[1]);
  out.push_back("COMMENT ON DATABASE " + target + " IS " + (d[3] == "t" ? std::string("NULL") : quoteLiteral(d[2])));
  return out;
}

// Ends every other session on database and waits up to 5 s for them to be
// gone, so a rename does not meet them. The server's own wait for this looks
// again only after 100 ms, which a session already closing (vesk's own,
// say) would cost in full each time.
Status endSessions(Connection& conn, std::string_view database) {
  VESK_TRY(conn.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                     "WHERE datname = $1 AND pid <> pg_backend_pid()",
                     database));
  constexpr int kStepMs = 5, kWaitMs = 5000;
  for (int waited = 0; waited < kWaitMs; waited += kStepMs) {
    // Inside a transaction the view is read once unless told to read again.
    VESK_TRY(conn.exec("SELECT pg_stat_clear_snapshot()"));
    VESK_TRY_ASSIGN(bool left, conn.queryBool("SELECT EXISTS (SELECT 1 FROM pg_stat_activity "
                                              "WHERE datname = $1 AND pid <> pg_backend_pid())",
                                              database));
    if (!left) return {};
    struct timespec pause {0, kStepMs * 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return {};  // the rename then says who is still there
}

}  // namespace

Status ReplaceDatabase(Connection& conn, std::string_view replacement, std::string_view target,
                       std::string_view retired) {
  for (std::string_view name : {replacement, target, retired}) VESK_TRY(CheckDatabaseName(name));
  auto swap = [&]() -> Status {
    VESK_TRY(conn.exec("BEGIN"));
    for (std::string_view name : {target, replacement}) VESK_TRY(endSessions(conn, name));
    // Read inside the transaction, so a change made meanwhile either
    // comes along or waits for the commit.
    VESK_TRY_ASSIGN(std::vector<std::string> carried, propertiesOf(conn, target, replacement));
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(replacement) + " RESET ALL"));
    for (const auto& statement : carried) VESK_TRY(conn.exec(statement));
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(target) + " RENAME TO " + quoteIdentifier(retired)));
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(replacement) + " RENAME TO " + quoteIdentifier(target)));
    VESK_TRY(MarkCopy(conn, retired));
    return conn.exec("COMMIT");
  };
  if (auto swapped = swap(); !swapped) {
    (void)conn.exec("ROLLBACK");
    return swapped.error().wrap(fmt::format("putting {} in place of {}", replacement, target));
  }
  return {};
}

Status ReplaceDatabaseRetrying(Connection& conn, std::string_view replacement, std::string_view target,
                               std::string_view retired, const std::function<bool()>& stopped) {
  constexpr int kAttempts = 5;
  Status swapped = Error("no attempt");
  for (int attempt = 0; attempt < kAttempts && !stopped(); ++attempt) {
    swapped = ReplaceDatabase(conn, replacement, target, retired);
    // A client reconnecting between the termination and the rename: again.
    if (swapped.ok() || swapped.error().message().find("SQLSTATE 55006") == std::string::npos) break;
    struct timespec pause {0, 200'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return swapped;
}

Status RequireOnServer(Connection& conn, std::string_view database) {
  VESK_TRY_ASSIGN(bool exists, DatabaseExists(conn, database));
  if (exists) return {};
  return Error(fmt::format("database {} is tracked but does not exist in Postgres", quote(database)));
}

Status PutInPlace(Connection& conn, std::string_view replacement, std::string_view target) {
  for (std::string_view name : {replacement, target}) VESK_TRY(CheckDatabaseName(name));
  auto put = [&]() -> Status {
    VESK_TRY(conn.exec("BEGIN"));
    VESK_TRY(endSessions(conn, replacement));
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(replacement) + " RENAME TO " + quoteIdentifier(target)));
    // No longer a copy: the mark goes with the old name.
    VESK_TRY(conn.exec("COMMENT ON DATABASE " + quoteIdentifier(target) + " IS NULL"));
    return conn.exec("COMMIT");
  };
  if (auto done = put(); !done) {
    (void)conn.exec("ROLLBACK");
    return done.error().wrap(fmt::format("putting {} in place of {}", replacement, target));
  }
  return {};
}

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string quoteLiteral(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + '\'';
}

}  // namespace vesk::postgres
