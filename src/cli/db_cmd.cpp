// vesk db: databases of the shared Postgres.
#include <fmt/format.h>

#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/state_files.h"
#include "postgres/admin.h"
#include "postgres/provision.h"
#include "support/quote.h"
#include "support/timefmt.h"

namespace vesk::cli {
namespace {

constexpr const char* kDBLong =
    R"(Create, remove and inspect databases in the shared Postgres instance.

Each database is owned by its own role with a generated password.)";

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
  confirmation whether or not vesk created it.)";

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

Status printDBRm(const std::string& name, postgres::Removal removal, const std::string& notice) {
  if (opts().json) {
    json::Value out = json::Value::object();  // dbRmOutput
    out["name"] = name;
    out["removed"] = removal == postgres::Removal::Dropped;
    if (!notice.empty()) out["notice"] = notice;
    printJSON(out);
    return {};
  }
  if (!notice.empty()) {
    fmt::print("{}\n", notice);
  } else {
    fmt::print("Removed database {} and user {}.\n", quote(name), quote(name));
  }
  return {};
}

}  // namespace

Status runDBCreate(const Args& args) {
  const std::string& name = args.at(0);
  VESK_TRY(postgres::CheckDatabaseName(name));
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  VESK_TRY_ASSIGN(postgres::Provisioned db, postgres::ProvisionDatabase(store, name));
  const state::Database& r = db.record;
  // A tracked database is reported without its creation time.
  std::string createdAt = db.provenance == postgres::Provenance::Created ? format_rfc3339(r.CreatedAt) : "";
  return printDBCreate(r.Name, r.User, r.Password, postgres::ConnectionString(r.Name, r.Password), createdAt,
                       db.provenance);
}

Status runDBRm(const Args& args) {
  const std::string& name = args.at(0);
  VESK_TRY(postgres::CheckDatabaseName(name));
  VESK_TRY_ASSIGN(state::Manager store, veskStateManager());
  auto confirmDrop = [&]() -> Result<postgres::Proceed> {
    if (opts().dbRmYes) return postgres::Proceed::Yes;
    VESK_TRY_ASSIGN(Confirmed answer,
                    confirm(fmt::format("This will permanently delete database {} and user {}.\n"
                                        "Type \"yes\" to continue: ",
                                        quote(name), quote(name))));
    return answer == Confirmed::Yes ? postgres::Proceed::Yes : postgres::Proceed::No;
  };
  VESK_TRY_ASSIGN(postgres::Removal removal, postgres::RemoveDatabase(store, name, confirmDrop));
  switch (removal) {
    case postgres::Removal::Declined:
      return {};
    case postgres::Removal::Absent:
      return printDBRm(name, removal, fmt::format("database {} does not exist — nothing to do", quote(name)));
    case postgres::Removal::Dropped:
      break;
  }
  return printDBRm(name, removal, "");
}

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
  db.add({
        .use = "rm <name>",
        .summary = "Remove a Postgres database and user",
        .long_help = kDBRmLong,
        .rule = ArgRule::exactly(1),
        .handler = runDBRm,
    })
      .flag("yes", 0, &o.dbRmYes, "Skip confirmation prompt");
}

}  // namespace vesk::cli
