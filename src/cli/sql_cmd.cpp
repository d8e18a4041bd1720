// vesk sql: a psql session on the current project's database.
#include "cli/groups.h"
#include "cli/handlers.h"
#include "dockercompose/service.h"
#include "postgres/session.h"
#include "projects/env.h"

namespace vesk::cli {
namespace {

constexpr const char* kSQLLong =
    R"(Open an interactive psql session on the database of the project or fork
that contains the current directory. psql runs inside the shared stack's
existing db container, so no Postgres client is needed on the host.)";

}  // namespace

// Always the working directory: sql has no --path.
Status runSQL(const Args&) {
  VESK_TRY_ASSIGN(projects::CurrentEnv env, projects::readCurrentProjectEnv(""));
  VESK_TRY_ASSIGN(std::string url, projects::configuredValue(env, "DATABASE_URL"));
  return postgres::OpenPSQL(dockercompose::kStackProject, projects::databaseURLInsideDB(url));
}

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
