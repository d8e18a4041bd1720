// vesk db: databases of the shared Postgres.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "cli/options.h"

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
  Idempotent: removing a database that is not tracked succeeds with a notice.)";

}  // namespace

Status runDBCreate(const Args&) { return pending("vesk db create"); }
Status runDBRm(const Args&) { return pending("vesk db rm"); }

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
