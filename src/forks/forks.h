#pragma once
// Fork environments: an isolated copy of a project for one of its git
// worktrees, running beside the project's active checkout under its own
// Compose project, with its own database and login role holding a copy of
// the project's data, its own host name and its own generated env file and
// Compose overlay in <home>/projects/<id>. Nothing here prints; nothing here
// touches the project's files or the worktree.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dockercompose/progress.h"
#include "projects/identity.h"
#include "state/state.h"
#include "support/error.h"

namespace vesk::forks {

// The id of a fork named name: the name lower-cased (all of Unicode), every
// run of characters outside a-z and 0-9 made one "-", cut to 48 characters,
// then "-" and the first six hex digits of SHA-256 of the name as typed.
// Names that differ only in case or punctuation get different ids.
Result<std::string> forkID(std::string_view name);

// The fork's database and role name: the id with "_" for "-", at most 63 bytes.
std::string postgresName(std::string_view id);

// The project around pathFlag (the working directory when empty).
Result<projects::Identity> resolveForkIdentity(const std::string& pathFlag);

// The fork's env file: the project's env text with DATABASE_URL, APP_URL and
// SMTP_FROM lines (keys at the very start of a line) pointing at the fork;
// every other byte, line ends included, unchanged.
std::string forkEnvText(std::string_view projectEnv, std::string_view database, std::string_view password,
                        std::string_view host);
// The fork's Compose overlay: the project's with the project's name
// replaced by the fork id only where the overlay derives a name from it:
// the "/projects/<name>" path segment, Traefik router and service names in
// labels (the name itself or "<name>-..."), a router's service value, and
// host rules "`<name>.vesk.<root>`". Every other occurrence (a service
// key, a network, another path) is left alone.
std::string forkComposeText(std::string_view projectOverlay, std::string_view project, std::string_view id);

// Writes env (0600) and compose.vesk.yml (0644) into configDir from the
// project's central files.
Status writeForkConfig(const std::string& project, const std::string& id, const std::string& database,
                       const std::string& password, const std::string& configDir, const std::string& rootDomain);

// How far a database copy has come: the target's size against the source's.
struct CopyProgress {
  std::string Source;
  std::string Target;
  int64_t Copied = 0;
  int64_t Total = 0;
};

// Told about a running copy from a second thread, about twice a second,
// then once that it has ended (successfully or not); and, on the calling
// thread, why a copy goes the slower way.
class CopyWatcher {
 public:
  virtual ~CopyWatcher() = default;
  // Whether progress and finished are wanted at all.
  virtual bool watchesProgress() const { return true; }
  virtual void progress(const CopyProgress& progress) = 0;
  virtual void finished() = 0;
  virtual void note(const std::string& line) { (void)line; }
};

// Creates the fork named name for the worktree around pathFlag, or returns
// the record when that worktree already has it. Holds the state lock from
// its state read to its end, across the copy. The copy is the server's
// file copy when nobody is connected to the project's database, else a
// dump and restore (the watcher is told why). A failure, SIGINT, SIGTERM
// or SIGHUP ends the copy, drops the fork's database and role again,
// removes its directory and records nothing; a signal's error ends the run
// with 128 + its number. watcher may be null.
Result<state::Fork> createFork(const std::string& name, const std::string& pathFlag, CopyWatcher* watcher);

enum class Direction { Up, Down };

// Starts or stops the fork's Compose project (named after its id, run from
// its worktree with its own overlay and env file), holding the state lock
// throughout. stackRunning is the gate checked before starting. Stopping
// needs no files: without them the project is stopped by its name.
Status runForkCompose(const std::string& id, Direction direction, dockercompose::Display display,
                      const std::function<Status()>& stackRunning);

// Stops the fork, then replaces its database with a fresh copy of the
// project's, keeping its password; the fork stays stopped. The copy is
// made beside the fork's database, marked as vesk's, and swapped in only
// when complete (with the database's settings, grants and comment), so a
// failure or signal (as for createFork) leaves the old data whole. A fork
// database that is missing is made anew from the copy. Databases beside it
// left by a killed sync are dropped only when they carry vesk's mark.
struct Synced {
  state::Fork fork;
  enum class Into { Replaced, Recreated } into = Into::Replaced;
};
Result<Synced> syncFork(const std::string& id, dockercompose::Display display, CopyWatcher* watcher);

// Stops the fork and deletes its database, role, configuration directory
// and records; the worktree is left alone. Databases the fork's role owns
// go too when vesk made them (the fork's snapshots, marked copies); they
// are returned, described. Anything else the role owns or has rights on
// is named in the error, and nothing is removed. A fork whose worktree or
// files are gone is stopped by its Compose project name, and what an
// earlier removal already deleted is no failure.
Result<std::vector<std::string>> removeFork(const std::string& id, dockercompose::Display display);

// Every fork record, in no particular order.
Result<std::vector<state::Fork>> listForks();

}  // namespace vesk::forks
