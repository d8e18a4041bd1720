// vesk sql: a psql session on the current project's database.
#include "cli/groups.h"
#include "cli/handlers.h"

namespace vesk::cli {
namespace {

constexpr const char* kSQLLong =
    R"(Open an interactive psql session on the database of the project or fork
that contains the current directory. psql runs inside the shared stack's
existing db container, so no Postgres client is needed on the host.)";

}  // namespace

Status runSQL(const Args&) { return pending("vesk sql"); }

void addSQLCommands(Command& root) {
  root.add({
      .use = "sql",
      .summary = "Open psql for the current project's database",
      .long_help = kSQLLong,
      .rule = ArgRule::none(),
      .handler = runSQL,
  });
}

}  // namespace vesk::cli
