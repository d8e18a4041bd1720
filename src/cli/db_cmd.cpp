// vesk db: databases of the shared Postgres.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/state_files.h"
#include "postgres/admin.h"
#include "postgres/provision.h"
#include "postgres/snapshot.h"
#include "postgres/transfer.h"
#include "cli/fork_cmd.h"
#include "support/quote.h"
#include "support/term.h"
#include "support/timefmt.h"

namespace vesk::cli {
namespace {

// The help texts are raw strings: line breaks and indentation are part of the text, and a closing
// parenthesis directly followed by a double quote would end it early.
constexpr const char* kDBLong =
    R"(Create, remove and inspect databases in the shared Postgres instance.

Each database is owned by its own role with a generated password, and can
be snapshotted and restored (vesk db snapshot).)";

constexpr const char* kDBCreateLong =
    R"(Create a Postgres database and a user that owns it, and print its
connection string.

USAGE
  vesk db create <name>

EXAMPLES
  vesk db create myapp
  vesk db create myapp --json

NOTES
  Idempotent: when the database is already tracked, the recorded
  credentials are printed again. A database that exists in Postgres but is
  not tracked by vesk is refused rather than taken over.)";

constexpr const char* kDBRmLong =
    R"(Remove a Postgres database and the user that owns it.

USAGE
  vesk db rm <name> [--yes]

OPTIONS
  --yes   Skip the confirmation prompt.

EXAMPLES
  vesk db rm myapp
  vesk db rm myapp --yes

NOTES
  Idempotent: removing a database that does not exist succeeds with a notice
  (and forgets any record of it). An existing database is dropped after
  confirmation whether or not vesk created it. Its snapshots are named in
  the confirmation and removed with it.)";

constexpr const char* kDBSnapshotLong =
    R"(Take, list, restore and remove snapshots of tracked databases.

A snapshot is a copy that Postgres makes of the database's files, so it is
taken and restored in about the time the disk needs to copy them. It is kept
in the shared Postgres as a database that accepts no connections.)";

constexpr const char* kDBSnapshotCreateLong =
    R"(Take a snapshot of a tracked database.

USAGE
  vesk db snapshot create <database> [<snapshot>]

EXAMPLES
  vesk db snapshot create myapp before-migration
  vesk db snapshot create myapp --json

NOTES
  The snapshot name is a plain word (letters, digits, '.', '_' and '-',
  starting with a letter or digit); without one, the current UTC time names
  it, such as 20261216-031500. Nobody may be connected to the database while
  the snapshot is taken: stop the project first (vesk project down).)";

constexpr const char* kDBSnapshotLsLong =
    R"(List snapshots: those of one tracked database, or all of them.

USAGE
  vesk db snapshot ls [<database>]

EXAMPLES
  vesk db snapshot ls
  vesk db snapshot ls myapp --json)";

constexpr const char* kDBSnapshotRestoreLong =
    R"(Replace a tracked database with a copy of one of its snapshots.

USAGE
  vesk db snapshot restore <database> <snapshot> [--yes]

OPTIONS
  --yes   Skip the confirmation prompt.

EXAMPLES
  vesk db snapshot restore myapp before-migration
  vesk db snapshot restore myapp before-migration --yes

NOTES
  Every change made since the snapshot is lost, and sessions on the database
  are ended. The copy is built beside the database and takes its place in
  one step, so an interruption leaves the database as it was. The database
  keeps its name, owner and password; the snapshot stays.)";

constexpr const char* kDBSnapshotRmLong =
    R"(Remove one snapshot of a database.

USAGE
  vesk db snapshot rm <database> <snapshot> [--yes]

OPTIONS
  --yes   Skip the confirmation prompt.

EXAMPLES
  vesk db snapshot rm myapp before-migration
  vesk db snapshot rm myapp before-migration --yes

NOTES
  Idempotent: removing a snapshot that does not exist succeeds with a
  notice. A database that merely has the snapshot's name, without being a
  snapshot vesk took, is never removed.)";

constexpr const char* kDBImportLong =
    R"(Replace a tracked database with the contents of a dump.

USAGE
  vesk db import <database> [<file>|-] [--yes] [--snapshot]

OPTIONS
  --yes        Skip the confirmation prompt.
  --snapshot   Take a snapshot of the database first.

EXAMPLES
  vesk db import myapp staging.sql.gz
  vesk db import myapp prod.dump --snapshot
  gunzip -c dump.sql.gz | vesk db import myapp - --yes

NOTES
  The format is told from the content: plain SQL, SQL compressed with gzip,
  bzip2, xz or zstd, or a pg_dump archive (custom, tar or directory). Without
  a file, or with -, the dump is read from standard input (which needs
  --yes). The dump is loaded into a copy beside the database, as the
  database's own user, and the copy then takes the database's place in one
  step; a failed or interrupted import leaves the database as it was.
  Everything loaded belongs to the database's user: the dump's owners, and
  its grants to roles this server does not have, are left out. The
  database's own settings and grants are kept.)";

constexpr const char* kDBExportLong =
    R"(Write a dump of a tracked database to a file or standard output.

USAGE
  vesk db export <database> [<file>|-] [--format custom|sql|sql.gz]

OPTIONS
  --format   custom (pg_dump's archive), sql or sql.gz.

EXAMPLES
  vesk db export myapp myapp.dump
  vesk db export myapp myapp.sql.gz
  vesk db export myapp - --format sql | less

NOTES
  Without --format the file name decides (.sql, .sql.gz; anything else is
  custom). Without a file, or with -, the dump goes to standard output. The
  file appears only once it is complete, readable by its owner alone when
  the database holds rows. The dump leaves out owners, so it loads as any
  user: with vesk db import, pg_restore (custom) or psql (sql).)";

// On a terminal that redraws lines (never with --json): bytes against the
// total where it is known, the rate and the time left, redrawn in place
// and cleared at the end.
class TransferDisplay {
 public:
  // Whether to draw is settled once, here. JSON mode, a stderr that is not a terminal, or a
  // terminal that cannot redraw turns the display off for its whole life, so the options must be
  // parsed before one is made.
  explicit TransferDisplay(std::string verb)
      : verb_(std::move(verb)), on_(!opts().json && term::stderr_is_terminal() && term::terminal_redraws()) {}
  // The callback from fn() points at the object that made it. A copy would carry its own drawn_
  // flag while that callback went on drawing for the original, so copying is ruled out.
  TransferDisplay(const TransferDisplay&) = delete;
  TransferDisplay& operator=(const TransferDisplay&) = delete;
  // Covers the early returns in the handlers: when a transfer fails after something was drawn, the
  // unfinished line is erased before the caller sees the error.
  ~TransferDisplay() { clear(); }

  // An empty function means no progress is wanted. Otherwise the lambda holds a bare pointer to
  // this object, which must therefore outlive the transfer it is passed to.
  postgres::ProgressFn fn() {
    if (!on_) return {};
    return [this](const postgres::TransferProgress& p) { draw(p); };
  }
  void clear() {
    // Makes a second call do nothing, so a handler can clear before it prints and the destructor
    // can clear again. It also keeps escape codes off a stderr on which nothing was drawn.
    if (!drawn_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

 private:
  void draw(const postgres::TransferProgress& p) {
    std::string line = transferProgressLine(verb_, p, std::chrono::duration<double>(Clock::now() - start_).count());
    // A line as wide as the terminal could wrap, and the next carriage return would then reach
    // only its last row. The length is measured in bytes: at 80 columns a line of 95 is cut to 79,
    // and one of 79 stays whole. When the size is unknown, or the width is 0 or 1, the line is
    // left as it is.
    if (auto size = term::window_size(STDERR_FILENO); size && size->cols > 1 && line.size() >= size->cols)
      line.resize(size->cols - 1);
    // Erasing comes before the new text, so a shorter line leaves no tail of a longer one. Drawing
    // on stderr keeps stdout for the command's result.
    std::fputs(("\r\x1b[K" + line).c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  using Clock = std::chrono::steady_clock;
  std::string verb_;
  bool on_;
  bool drawn_ = false;
  Clock::time_point start_ = Clock::now();
};

// The dash stands for standard input both when it is typed and when runDBImport fills it in for a
// missing argument.
std::string sourceLabel(const std::string& source) { return source == "-" ? "standard input" : source; }

Status printDBImport(const postgres::Imported& r, const std::string& source) {
  if (opts().json) {
    json::Value out = json::Value::object();  // dbImportOutput
    out["database"] = r.database;
    out["format"] = std::string(postgres::formatName(r.format));
    out["bytes"] = r.bytes;
    out["tables"] = r.tables;
    // Keeps three decimals: 1.23456 becomes 1234.56, rounds to 1235 and is written as 1.235.
    out["seconds"] = std::round(r.seconds * 1000) / 1000;
    if (!r.snapshot.empty()) out["snapshot"] = r.snapshot;
    printJSON(out);
    return {};
  }
  // The names inside the suggested command are printed without quote(), unlike those in the
  // sentence around it, so the command can be typed as it is shown.
  if (!r.snapshot.empty()) {
    fmt::print("Took snapshot {} of database {} first (vesk db snapshot restore {} {} brings it back).\n",
               quote(r.snapshot), quote(r.database), r.database, r.snapshot);
  }
  fmt::print("Imported {} ({}, {}) into database {}: {} {} in {:.1f}s.\n", sourceLabel(source),
             postgres::formatName(r.format), formatBytes(r.bytes), quote(r.database), r.tables,
             r.tables == 1 ? "table" : "tables", r.seconds);
  return {};
}

Status printDBExport(const postgres::Exported& r) {
  // On standard output the dump is the result.
  if (r.path == "-") return {};
  if (opts().json) {
    json::Value out = json::Value::object();  // dbExportOutput
    out["database"] = r.database;
    out["path"] = r.path;
    out["format"] = std::string(postgres::formatName(r.format));
    out["bytes"] = r.bytes;
    out["seconds"] = std::round(r.seconds * 1000) / 1000;
    printJSON(out);
    return {};
  }
  fmt::print("Exported database {} to {} ({}, {}) in {:.1f}s.\n", quote(r.database), r.path,
             postgres::formatName(r.format), formatBytes(r.bytes), r.seconds);
  return {};
}

// Serves new and already tracked databases alike. The password has a field of its own only in
// JSON; the text form ends with the connection string.
Status printDBCreate(const std::string& name, const std::string& user, const std::string& password,
                     const std::string& connectionString, const std::string& createdAt,
                     postgres::Provenance provenance) {
  bool exists = provenance == postgres::Provenance::AlreadyTracked;
  if (opts().json) {
    json::Value out = json::Value::object();  // dbCreateOutput
    out["name"] = name;
    out["user"] = user;
    out["password"] = password;
    out["connection_string"] = connectionString;
    if (!createdAt.empty()) out["created_at"] = createdAt;
    // Written only when true, so a reader of the JSON must take a missing key as false. An empty
    // createdAt is likewise left out and not written as an empty string.
    if (exists) out["exists"] = true;
    printJSON(out);
    return {};
  }
  if (exists) {
    fmt::print("Database {} already exists (tracked by vesk).\n", quote(name));
  } else {
    fmt::print("Created database {} and user {}.\n", quote(name), quote(user));
  }
  fmt::print("{}\n", connectionString);
  return {};
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  // The separator depends on whether out is still empty, so it stands only between names: one name
  // has no comma, two have one, and an empty list gives an empty string. Callers test for the
  // empty list first, since their sentences need at least one name.
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote(n);
  return out;
}

// A notice replaces the success sentences altogether, so the caller must pass one when nothing was
// dropped and an empty string when the database is gone. The JSON field removed follows removal
// and does not look at the notice.
Status printDBRm(const std::string& name, postgres::Removal removal, const std::string& notice,
                 const std::vector<std::string>& snapshots) {
  if (opts().json) {
    json::Value out = json::Value::object();  // dbRmOutput
    out["name"] = name;
    out["removed"] = removal == postgres::Removal::Dropped;
    if (!notice.empty()) out["notice"] = notice;
    if (!snapshots.empty()) out["snapshots"] = snapshots;
    printJSON(out);
    return {};
  }
  if (!notice.empty()) {
    fmt::print("{}\n", notice);
  } else {
    fmt::print("Removed database {} and user {}.\n", quote(name), quote(name));
    if (!snapshots.empty()) fmt::print("Removed its snapshots {}.\n", quotedList(snapshots));
  }
  return {};
}

// Shared by create and ls, so an entry in the list has the same keys as the object printed for a
// new snapshot. The size is a plain byte count here, while the text forms pass it through
// formatBytes.
json::Value snapshotJSON(const postgres::Snapshot& s) {
  json::Value out = json::Value::object();  // dbSnapshotOutput
  out["database"] = s.database;
  out["snapshot"] = s.name;
  out["size_bytes"] = s.size_bytes;
  out["created_at"] = format_rfc3339(s.created_at);
  return out;
}

Status printDBSnapshotCreate(const postgres::Snapshot& s) {
  if (opts().json) {
    printJSON(snapshotJSON(s));
    return {};
  }
  fmt::print("Created snapshot {} of database {} ({}).\n", quote(s.name), quote(s.database),
             formatBytes(s.size_bytes));
  return {};
}

Status printDBSnapshotLs(const std::vector<postgres::Snapshot>& snaps) {
  if (opts().json) {
    // Created as an array before the loop, so an empty list is still printed as a JSON array. In
    // text mode no snapshots means no output at all.
    json::Value out = json::Value::array();
    for (const auto& s : snaps) out.push_back(snapshotJSON(s));
    printJSON(out);
    return {};
  }
  for (const auto& s : snaps) {
    // One line per snapshot, separated by tabs, with no header and no quoting, so that tools which
    // split on tabs can read it.
    fmt::print("{}\t{}\t{}\t{}\n", s.database, s.name, formatBytes(s.size_bytes), format_rfc3339(s.created_at));
  }
  return {};
}

Status printDBSnapshotRestore(const std::string& database, const std::string& snapshot) {
  if (opts().json) {
    json::Value out = json::Value::object();  // dbSnapshotRestoreOutput
    out["database"] = database;
    out["snapshot"] = snapshot;
    // Can be a constant because a declined restore returns in runDBSnapshotRestore and a failed
    // one leaves there as an error; neither gets this far.
    out["restored"] = true;
    printJSON(out);
    return {};
  }
  fmt::print("Restored database {} from snapshot {}.\n", quote(database), quote(snapshot));
  return {};
}

// Follows the same contract as printDBRm: a notice takes the place of the success sentence, and
// removed is derived from removal alone.
Status printDBSnapshotRm(const std::string& database, const std::string& snapshot, postgres::Removal removal,
                         const std::string& notice) {
  if (opts().json) {
    json::Value out = json::Value::object();  // dbSnapshotRmOutput
    out["database"] = database;
    out["snapshot"] = snapshot;
    out["removed"] = removal == postgres::Removal::Dropped;
    if (!notice.empty()) out["notice"] = notice;
    printJSON(out);
    return {};
  }
  if (!notice.empty()) {
    fmt::print("{}\n", notice);
  } else {
    fmt::print("Removed snapshot {} of database {}.\n", quote(snapshot), quote(database));
  }
  return {};
}

}  // namespace

Status runDBCreate(const Args& args) {
  const std::string& name = args.at(0);
  // Comes before the state manager is obtained, so a rejected name ends the command before any
  // provisioning starts.
  VESK_TRY(postgres::CheckNewDatabaseName(name));
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  VESK_TRY_ASSIGN(postgres::Provisioned db, postgres::ProvisionDatabase(store, name));
  const state::Database& r = db.record;
  // A tracked database is reported without its creation time.
  std::string createdAt = db.provenance == postgres::Provenance::Created ? format_rfc3339(r.CreatedAt) : "";
  // Everything printed is taken from the record and not from the argument, which is how a repeated
  // create shows the recorded credentials again.
  return printDBCreate(r.Name, r.User, r.Password, postgres::ConnectionString(r.Name, r.Password), createdAt,
                       db.provenance);
}

Status runDBRm(const Args& args) {
  const std::string& name = args.at(0);
  VESK_TRY(postgres::CheckDatabaseName(name));
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  // Passed to RemoveDatabase as a callback because that call supplies the snapshot names for the
  // warning, so the question cannot be asked earlier. An error from confirm is returned as an
  // error and not taken for a no. The lambda refers to locals of this function and must not be
  // kept after it returns.
  auto confirmDrop = [&](const std::vector<std::string>& snapshots) -> Result<postgres::Proceed> {
    if (opts().dbRmYes) return postgres::Proceed::Yes;
    std::string warning = fmt::format("This will permanently delete database {} and user {}.\n", quote(name), quote(name));
    if (!snapshots.empty()) warning += fmt::format("Its snapshots {} will be deleted too.\n", quotedList(snapshots));
    VESK_TRY_ASSIGN(Confirmed answer, confirm(warning + "Type \"yes\" to continue: "));
    return answer == Confirmed::Yes ? postgres::Proceed::Yes : postgres::Proceed::No;
  };
  VESK_TRY_ASSIGN(postgres::Removed removed, postgres::RemoveDatabase(store, name, confirmDrop));
  // Declined ends without output and with success, in JSON mode too. Absent is also a success, but
  // says so through a notice. Only Dropped goes on to the report below, which lists the snapshots
  // that RemoveDatabase returned and not those shown in the prompt.
  switch (removed.removal) {
    case postgres::Removal::Declined:
      return {};
    case postgres::Removal::Absent:
      return printDBRm(name, removed.removal, fmt::format("database {} does not exist — nothing to do", quote(name)),
                       {});
    case postgres::Removal::Dropped:
      break;
  }
  return printDBRm(name, removed.removal, "", removed.snapshots);
}

Status runDBSnapshotCreate(const Args& args) {
  const std::string& database = args.at(0);
  // The command's range(1, 2) rule guarantees the database, so only the second argument needs a
  // size test. Without one the name is made from the current UTC time, such as 20261216-031500.
  std::string name = args.size() > 1 ? args.at(1) : postgres::DefaultSnapshotName(now_utc());
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  VESK_TRY_ASSIGN(postgres::Snapshot snap, postgres::CreateSnapshot(store, database, name));
  return printDBSnapshotCreate(snap);
}

Status runDBSnapshotLs(const Args& args) {
  std::string database = args.empty() ? "" : args.at(0);
  // An empty name asks SnapshotsOf for the snapshots of all databases, so the check is skipped
  // when no argument was given. It depends on args and not on the string, so an empty argument
  // that was actually typed is still checked.
  if (!args.empty()) VESK_TRY(postgres::CheckDatabaseName(database));
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  VESK_TRY_ASSIGN(std::vector<postgres::Snapshot> snaps, postgres::SnapshotsOf(store, database));
  return printDBSnapshotLs(snaps);
}

Status runDBSnapshotRestore(const Args& args) {
  const std::string& database = args.at(0);
  const std::string& name = args.at(1);
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  // RestoreSnapshot hands over the snapshot it found, which lets the prompt say when it was taken
  // and so how much work would be lost. With --yes the question is skipped, but the callback still
  // has to answer Yes for the restore to go on.
  auto confirmRestore = [&](const postgres::Snapshot& snap) -> Result<postgres::Proceed> {
    if (opts().dbSnapshotRestoreYes) return postgres::Proceed::Yes;
    VESK_TRY_ASSIGN(Confirmed answer,
                    confirm(fmt::format("This will replace database {} with snapshot {} taken {}; every change "
                                        "since then is lost and its sessions are ended.\n"
                                        "Type \"yes\" to continue: ",
                                        quote(database), quote(name), format_rfc3339(snap.created_at))));
    return answer == Confirmed::Yes ? postgres::Proceed::Yes : postgres::Proceed::No;
  };
  VESK_TRY_ASSIGN(postgres::Restore restore, postgres::RestoreSnapshot(store, database, name, confirmRestore));
  // A declined restore has to leave here, since the printer below reports a restored database
  // unconditionally.
  if (restore == postgres::Restore::Declined) return {};
  return printDBSnapshotRestore(database, name);
}

Status runDBSnapshotRm(const Args& args) {
  const std::string& database = args.at(0);
  const std::string& name = args.at(1);
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  // Works like the callback in runDBSnapshotRestore, but reads its own option, so a --yes meant
  // for one command is never seen by the other.
  auto confirmDrop = [&](const postgres::Snapshot& snap) -> Result<postgres::Proceed> {
    if (opts().dbSnapshotRmYes) return postgres::Proceed::Yes;
    VESK_TRY_ASSIGN(Confirmed answer,
                    confirm(fmt::format("This will permanently delete snapshot {} of database {}, taken {}.\n"
                                        "Type \"yes\" to continue: ",
                                        quote(name), quote(database), format_rfc3339(snap.created_at))));
    return answer == Confirmed::Yes ? postgres::Proceed::Yes : postgres::Proceed::No;
  };
  VESK_TRY_ASSIGN(postgres::Removal removal, postgres::RemoveSnapshot(store, database, name, confirmDrop));
  // Both outcomes that removed nothing must leave before the last line, whose empty notice makes
  // the printer announce a removal. Declined stays silent; Absent is reported with a notice and
  // counts as success.
  if (removal == postgres::Removal::Declined) return {};
  if (removal == postgres::Removal::Absent) {
    return printDBSnapshotRm(
        database, name, removal,
        fmt::format("snapshot {} of database {} does not exist — nothing to do", quote(name), quote(database)));
  }
  return printDBSnapshotRm(database, name, removal, "");
}

Status runDBImport(const Args& args) {
  postgres::ImportRequest request;
  request.database = args.at(0);
  request.source = args.size() > 1 ? args.at(1) : "-";
  // Tested before the terminal check below, so a bare 'vesk db import myapp' is told about --yes
  // first, even at a keyboard.
  if (request.source == "-" && !opts().dbImportYes)
    return Error("importing from standard input needs --yes: the confirmation would read the dump");
  // Reached only with --yes. Without this test the command would sit waiting for a dump to be
  // typed.
  if (request.source == "-" && ::isatty(STDIN_FILENO))
    return Error("no dump given: name a file, or pipe one into standard input");
  // The prefix sets these snapshots apart from ones named by time alone, for example
  // pre-import-20261216-031500. The name is fixed here, before the prompt, so it carries the time
  // the command started and not the time of the answer.
  if (opts().dbImportSnapshot) request.snapshot = "pre-import-" + postgres::DefaultSnapshotName(now_utc());
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  // ImportDump passes in the dump's format so that the prompt can name it. Whenever the question
  // is really asked the source is a file, because standard input without --yes was refused above;
  // the answer therefore cannot swallow part of the dump.
  auto confirmImport = [&](postgres::DumpFormat format) -> Result<postgres::Proceed> {
    if (opts().dbImportYes) return postgres::Proceed::Yes;
    VESK_TRY_ASSIGN(Confirmed answer,
                    confirm(fmt::format("This will replace every object and row of database {} with the {} dump "
                                        "{}; its sessions are ended.\n"
                                        "Type \"yes\" to continue: ",
                                        quote(request.database), postgres::formatName(format), request.source)));
    return answer == Confirmed::Yes ? postgres::Proceed::Yes : postgres::Proceed::No;
  };
  // Must live in this scope and not in a temporary, because the callback given to ImportDump
  // points back at it.
  TransferDisplay display("Importing into " + request.database);
  VESK_TRY_ASSIGN(auto imported, postgres::ImportDump(store, request, confirmImport, display.fn()));
  // Comes before any result is printed. Where stdout and stderr share a terminal, the result would
  // otherwise start on the line that still shows the progress.
  display.clear();
  // Errors have already left through VESK_TRY_ASSIGN, so an empty value is not a failure. The
  // command ends quietly with success, as the other handlers do after a declined prompt.
  if (!imported) return {};
  return printDBImport(*imported, request.source);
}

Status runDBExport(const Args& args) {
  postgres::ExportRequest request;
  request.database = args.at(0);
  request.target = args.size() > 1 ? args.at(1) : "-";
  // An explicit --format wins, then the file name decides, and standard output without --format
  // keeps the default of ExportRequest. With '--format custom', even a target named myapp.sql is
  // therefore written as custom.
  if (!opts().dbExportFormat.empty()) {
    VESK_TRY_ASSIGN(request.format, postgres::ParseExportFormat(opts().dbExportFormat));
  } else if (request.target != "-") {
    request.format = postgres::ExportFormatForPath(request.target);
  }
  // The dump and the JSON report would share one stream, and a reader could not tell them apart.
  // printDBExport relies on this refusal when it returns without output for a dash.
  if (request.target == "-" && opts().json)
    return Error("--json has no place beside a dump on standard output; name a file");
  // Has to follow the choice of format above, since plain SQL is allowed on a terminal and the
  // other formats are not. A pipe or a redirected stdout takes any format.
  if (request.target == "-" && request.format != postgres::ExportFormat::SQL && ::isatty(STDOUT_FILENO))
    return Error("refusing to write a binary dump to a terminal; name a file or redirect standard output");
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  TransferDisplay display("Exporting " + request.database);
  VESK_TRY_ASSIGN(postgres::Exported exported, postgres::ExportDump(store, request, display.fn()));
  display.clear();
  return printDBExport(exported);
}

// Each flag is given the address of a field in the shared options, and the handlers read the same
// fields through opts(). The options object must therefore stay in place until parsing is over.
void addDBCommands(Command& root) {
  Options& o = opts();
  Command& db = root.add({.use = "db", .summary = "Manage vesk Postgres databases", .long_help = kDBLong});
  db.add({
      .use = "create <name>",
      .summary = "Create a Postgres database and user",
      .long_help = kDBCreateLong,
      .rule = ArgRule::exactly(1),
      .handler = runDBCreate,
  });
  // The flag is chained onto what add returns, so --yes belongs to rm and not to db as a whole.
  // Each command with a --yes has its own field behind it, so setting one never answers the prompt
  // of another.
  db.add({
        .use = "rm <name>",
        .summary = "Remove a Postgres database and user",
        .long_help = kDBRmLong,
        .rule = ArgRule::exactly(1),
        .handler = runDBRm,
    })
      .flag("yes", 0, &o.dbRmYes, "Skip confirmation prompt");

  // The range(1, 2) rule lets the file be left out; runDBImport then puts a dash in its place.
  // Export does the same with its target.
  db.add({
        .use = "import <database> [<file>|-]",
        .summary = "Replace a database with the contents of a dump",
        .long_help = kDBImportLong,
        .rule = ArgRule::range(1, 2),
        .handler = runDBImport,
    })
      .flag("yes", 0, &o.dbImportYes, "Skip confirmation prompt")
      .flag("snapshot", 0, &o.dbImportSnapshot, "Take a snapshot of the database first");
  db.add({
        .use = "export <database> [<file>|-]",
        .summary = "Write a dump of a database",
        .long_help = kDBExportLong,
        .rule = ArgRule::range(1, 2),
        .handler = runDBExport,
    })
      .flag("format", 0, &o.dbExportFormat, "Dump format: custom, sql or sql.gz");

  // A command that is itself a parent: what is added to it is reached as 'vesk db snapshot create'
  // and so on. It has no handler or argument rule of its own.
  Command& snapshot = db.add(
      {.use = "snapshot", .summary = "Take, restore and remove database snapshots", .long_help = kDBSnapshotLong});
  snapshot.add({
      .use = "create <database> [<snapshot>]",
      .summary = "Snapshot a database",
      .long_help = kDBSnapshotCreateLong,
      .rule = ArgRule::range(1, 2),
      .handler = runDBSnapshotCreate,
  });
  snapshot.add({
      .use = "ls [<database>]",
      .summary = "List database snapshots",
      .long_help = kDBSnapshotLsLong,
      .rule = ArgRule::at_most(1),
      .handler = runDBSnapshotLs,
  });
  snapshot
      .add({
          .use = "restore <database> <snapshot>",
          .summary = "Replace a database with a copy of its snapshot",
          .long_help = kDBSnapshotRestoreLong,
          .rule = ArgRule::exactly(2),
          .handler = runDBSnapshotRestore,
      })
      .flag("yes", 0, &o.dbSnapshotRestoreYes, "Skip confirmation prompt");
  // The handler reads its second argument without testing the size, so it depends on exactly(2)
  // here. The same holds for restore above.
  snapshot
      .add({
          .use = "rm <database> <snapshot>",
          .summary = "Remove a database snapshot",
          .long_help = kDBSnapshotRmLong,
          .rule = ArgRule::exactly(2),
          .handler = runDBSnapshotRm,
      })
      .flag("yes", 0, &o.dbSnapshotRmYes, "Skip confirmation prompt");
}

}  // namespace vesk::cli
