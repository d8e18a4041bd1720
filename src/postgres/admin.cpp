#include "postgres/admin.h"
#include "support/strings.h"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

Result<bool> HandOverObjects(std::string_view database, std::string_view from, std::string_view to) {
  auto handOver = [&]() -> Result<bool> {
    VESK_TRY_ASSIGN(Connection conn, ConnectAdmin(database));
    VESK_TRY(conn.exec("BEGIN"));
    // REASSIGN OWNED also gives away the databases themselves; they are
    // taken back before the commit, so nobody ever sees them moved.
    VESK_TRY_ASSIGN(std::string owned,
                    conn.queryText("SELECT COALESCE(json_agg(d.datname), '[]')::text FROM pg_database d "
                                   "JOIN pg_roles r ON r.oid = d.datdba "
                                   "WHERE r.rolname = $1 AND d.datname <> current_database()",
                                   from));
    VESK_TRY(conn.exec("REASSIGN OWNED BY " + quoteIdentifier(from) + " TO " + quoteIdentifier(to)));
    json::Value names;
    std::string err;
    if (!json::parse(owned, names, err) || !names.is_array())
      return Error(fmt::format("reading the databases of {}: {}", from, err));
    for (const auto& name : names) {
      if (!name.is_string()) return Error(fmt::format("reading the databases of {}", from));
      VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(name.get<std::string>()) + " OWNER TO " +
                         quoteIdentifier(from)));
    }
    // Objects of any other role (the superuser's, say) would stay theirs.
    VESK_TRY_ASSIGN(int64_t others,
                    conn.queryInt("WITH s AS (SELECT oid FROM pg_namespace WHERE nspname NOT IN "
                                  "('pg_catalog', 'information_schema') AND nspname NOT LIKE 'pg\\_%'), "
                                  "me AS (SELECT oid FROM pg_roles WHERE rolname = $1) "
                                  "SELECT (SELECT count(*) FROM pg_class WHERE relnamespace IN (SELECT oid FROM s) "
                                  "AND relowner <> (SELECT oid FROM me)) + "
                                  "(SELECT count(*) FROM pg_proc WHERE pronamespace IN (SELECT oid FROM s) "
                                  "AND proowner <> (SELECT oid FROM me)) + "
                                  "(SELECT count(*) FROM pg_type WHERE typnamespace IN (SELECT oid FROM s) "
                                  "AND typowner <> (SELECT oid FROM me)) + "
                                  "(SELECT count(*) FROM pg_namespace WHERE oid IN (SELECT oid FROM s) "
                                  "AND nspowner NOT IN ((SELECT oid FROM me), 'pg_database_owner'::regrole))",
                                  to));
    if (others > 0) {
      VESK_TRY(conn.exec("ROLLBACK"));
      return false;
    }
    VESK_TRY(conn.exec("COMMIT"));
    return true;
  };
  return handOver().wrap_error(fmt::format("giving the objects of {} to {}", database, to));
}

Status ReplaceDatabase(Connection& conn, std::string_view replacement, std::string_view target,
                       std::string_view retired) {
  for (std::string_view name : {replacement, target, retired}) VESK_TRY(CheckDatabaseName(name));
  auto swap = [&]() -> Status {
    VESK_TRY(conn.exec("BEGIN"));
    for (std::string_view name : {target, replacement}) {
      // Waits for each session to end, so the rename does not meet it.
      VESK_TRY(conn.exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                         "WHERE datname = $1 AND pid <> pg_backend_pid()",
                         name));
    }
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(target) + " RENAME TO " + quoteIdentifier(retired)));
    VESK_TRY(conn.exec("ALTER DATABASE " + quoteIdentifier(replacement) + " RENAME TO " + quoteIdentifier(target)));
    return conn.exec("COMMIT");
  };
  if (auto swapped = swap(); !swapped) {
    (void)conn.exec("ROLLBACK");
    return swapped.error().wrap(fmt::format("putting {} in place of {}", replacement, target));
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
