#pragma once
// Work inside the shared stack's running Postgres container through the
// engine's exec API: copying a database with the server's own dump and
// restore tools, and psql sessions. The host needs no Postgres client.
#include <string>
#include <string_view>

#include <vector>

#include "docker/exec.h"
#include "support/error.h"

namespace vesk::postgres {

// How many of a tool's last lines of output a failure's message quotes.
inline constexpr size_t kFailureLines = 5;

// The one pipeline CloneDatabase runs with "sh -ec": pg_dump of source as
// a custom archive into pg_restore into target, both as the stack's
// superuser. Each name is one single-quoted shell word taken literally; a
// name libpq would read as connection settings (one with "=", or a URL)
// is passed as "dbname='<name>'" instead, so it still names a database.
// With an owner, everything restored belongs to that role rather than to
// the source's owners, and the source's grants are left out. Names with a
// NUL byte are refused.
Result<std::string> CloneCommandLine(std::string_view source, std::string_view target,
                                     std::string_view owner = {});

// Copies database source into the existing database target inside the one
// running "db" container of the Compose project compose_project; owner as
// for CloneCommandLine. Nothing in target is undone when the copy fails
// part-way; a failure names how the copy ended and the last lines it wrote.
// When stop becomes readable, the copy is ended inside the container (its
// processes killed, its server sessions terminated) and the result is an
// error saying it was stopped, or what may still be running.
Status CloneDatabase(std::string_view compose_project, const std::string& source, const std::string& target,
                     std::string_view owner = {}, int stop = -1);

// A database name as the tools' --dbname value: as it is, or as a quoted
// dbname setting where libpq would read it as connection settings.
std::string DatabaseArgument(std::string_view name);

// Runs cmd (with env added to its environment) to its end in the one
// running "db" container of compose_project, its input and output as io
// says, and returns its exit status. Its processes and server sessions
// carry a tag of their own: when io.stop becomes readable, or io.output
// fails, they are ended inside the container, and the result is "stopped"
// or the output's error.
Result<int> RunInContainer(std::string_view compose_project, std::vector<std::string> cmd,
                           std::vector<std::string> env, const docker::SessionIO& io);

struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;  // psql's errors, when input is not a terminal
};

// A connection URL without its password, and that password decoded; a
// target that is no postgres:// or postgresql:// URL, or has no password,
// is returned whole with an empty password.
struct PSQLTarget {
  std::string dbname;
  std::string password;
};
PSQLTarget SplitPassword(std::string_view target);

// psql with target (a database name or a connection URL, passed as its
// --dbname value, the URL's password as PGPASSWORD) in the same container, until psql exits. When input is a
// terminal the session gets one too: the local terminal is in raw mode
// for its length, and its size and size changes are passed on. Otherwise
// psql runs without a terminal, its output and errors kept apart, and the
// end of input ends psql's input. A non-zero exit reads "psql exited with
// status <n>".
Status OpenPSQL(std::string_view compose_project, const std::string& target,
                Streams streams = {});

}  // namespace vesk::postgres
