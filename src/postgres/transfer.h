#pragma once
// Loading a dump into a tracked database, and writing one out, with the
// tools inside the stack's db container: the host needs no Postgres
// client. None of it prints.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "postgres/dump_format.h"
#include "postgres/provision.h"
#include "state/state.h"
#include "support/error.h"

namespace vesk::postgres {

// How far a load or a dump has come, told from the calling thread.
struct TransferProgress {
  int64_t bytes = 0;   // read from the dump, or written
  int64_t total = -1;  // the dump's size; -1 when unknown
};
using ProgressFn = std::function<void(const TransferProgress&)>;

struct ImportRequest {
  std::string database;
  std::string source;    // a file, a dump directory, or "-" for standard input
  std::string snapshot;  // a snapshot to take first; none when empty
};

struct Imported {
  std::string database;
  DumpFormat format = DumpFormat::SQL;
  int64_t bytes = 0;   // read from the source
  int64_t tables = 0;  // in the database afterwards
  double seconds = 0;  // from the start of the load to the swap
  std::string snapshot;
};

// Loads the dump into a new database beside the tracked one, as its
// role, so that everything loaded is the role's; the dump's owners and
// its grants to roles missing here are left out, any other failure ends
// the load. Once loaded, the copy takes the database's settings, grants
// and comment and its place, in one transaction. A failure or a signal
// (SIGINT, SIGTERM, SIGHUP; the run then ends with 128 + its number)
// drops the copy and leaves the database as it was. The source is read
// and its format told before confirm (told the format) is asked; nothing
// is done when it says no (nullopt). Holds the state lock across the work.
Result<std::optional<Imported>> ImportDump(const state::Manager& store, const ImportRequest& request,
                                           const std::function<Result<Proceed>(DumpFormat)>& confirm,
                                           const ProgressFn& progress);

struct ExportRequest {
  std::string database;
  std::string target;  // a file, or "-" for standard output
  ExportFormat format = ExportFormat::Custom;
};

struct Exported {
  std::string database;
  std::string path;
  ExportFormat format = ExportFormat::Custom;
  int64_t bytes = 0;
  double seconds = 0;
};

// pg_dump of a tracked database without its owners, written to a file
// beside the target and renamed over it once complete (mode 0600 unless
// the database holds no rows), or to standard output. A failure removes
// the partial file. Holds the state lock across the work.
Result<Exported> ExportDump(const state::Manager& store, const ExportRequest& request, const ProgressFn& progress);

// Sorts what a load writes on standard error: errors over the dump's
// owners and grants (roles missing here, roles this one may not act as)
// are counted and passed over; any other error is the load's failure.
class LoadErrors {
 public:
  // Takes output as it comes; an error is the first failure found.
  Status feed(std::string_view data);
  // The last line, if it had no line end.
  Status finish();
  int64_t passedOver() const { return passed_over_; }
  // Lines that are neither errors nor the tools' usual chatter.
  const std::string& other() const { return other_; }

 private:
  Status line(std::string_view text);
  std::string partial_;
  std::string other_;
  int64_t passed_over_ = 0;
  bool in_command_ = false;  // inside pg_restore's "Command was:" echo
};

}  // namespace vesk::postgres
