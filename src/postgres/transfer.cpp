#include "postgres/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "postgres/admin.h"
#include "postgres/session.h"
#include "postgres/snapshot.h"
#include "support/atomic_file.h"
#include "support/detach.h"
#include "support/fs.h"
#include "support/interrupt.h"
#include "support/quote.h"
#include "support/strings.h"

namespace vesk::postgres {
namespace {

constexpr std::string_view kStackProject = "vesk";
constexpr size_t kMaxOther = size_t{64} << 10;
// pg_dump's plain output starts and ends with these lines; a file that
// starts so and lacks the end was cut short.
constexpr std::string_view kPlainDumpStart = "--\n-- PostgreSQL database dump\n--";
constexpr std::string_view kPlainDumpEnd = "-- PostgreSQL database dump complete";
// How much of a script's end is kept to look for that line: newer pg_dump
// versions follow it with a line of their own.
constexpr size_t kTailBytes = 256;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Leaves a signal ignored for the guard's life (SIGPIPE while a thread
// feeds a pipe that may close, SIGXFSZ so that a size limit is a write
// error rather than the end of the run).
class IgnoreSignal {
 public:
  explicit IgnoreSignal(int sig) : sig_(sig) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(sig_, &ignore, &saved_);
  }
  ~IgnoreSignal() { ::sigaction(sig_, &saved_, nullptr); }
  IgnoreSignal(const IgnoreSignal&) = delete;
  IgnoreSignal& operator=(const IgnoreSignal&) = delete;

 private:
  int sig_;
  struct sigaction saved_ {};
};

// ---- the source of an import -------------------------------------------

struct DirEntry {
  std::string name;
  int64_t size = 0;
};

struct Source {
  std::string label;  // how errors name it
  fs::Fd file;
  int input = -1;
  std::string head;  // read ahead to tell the format; sent first
  int64_t total = -1;
  DumpFormat format = DumpFormat::SQL;
  std::string dir;                // a directory archive
  std::vector<DirEntry> members;  // its files, toc.dat first
};


int64_t tarSize(const std::vector<DirEntry>& members) {
  int64_t total = 2 * kTarBlock;
  for (const auto& m : members) total += kTarBlock + (m.size + kTarBlock - 1) / kTarBlock * kTarBlock;
  return total;
}

Result<std::vector<DirEntry>> dumpMembers(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error(fmt::format("reading {}: {}", dir, errno_text(errno)), errno);
  std::vector<DirEntry> out;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    VESK_TRY_ASSIGN(struct stat st, fs::stat_path(fs::join(dir, name)));
    // pg_dump writes only plain files there; anything else is not its.
    if (!S_ISREG(st.st_mode)) continue;
    if (name.size() > 99) return Error(fmt::format("{}: file name {} is too long for a dump", dir, quote(name)));
    out.push_back({name, static_cast<int64_t>(st.st_size)});
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    return std::make_pair(a.name != "toc.dat", a.name) < std::make_pair(b.name != "toc.dat", b.name);
  });
  return out;
}

// Reads up to n bytes, fewer only at the end of input.
Result<std::string> readHead(int fd, const std::string& label, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("reading {}: {}", label, errno_text(errno)), errno);
    }
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<Source> openSource(const std::string& path) {
  Source src;
  if (path == "-") {
    src.label = "standard input";
    src.input = STDIN_FILENO;
  } else {
    src.label = path;
    VESK_TRY_ASSIGN(fs::Kind kind, fs::kind_of(path));
    if (kind == fs::Kind::Missing) return Error(fmt::format("dump {} does not exist", path));
    if (kind == fs::Kind::Directory) {
      VESK_TRY_ASSIGN(bool dump, IsDirectoryDump(path));
      if (!dump) return Error(fmt::format("{} is a directory but no pg_dump directory archive (no toc.dat)", path));
      src.format = DumpFormat::Directory;
      src.dir = path;
      VESK_TRY_ASSIGN(src.members, dumpMembers(path));
      src.total = tarSize(src.members);
      return src;
    }
    src.file = fs::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.file.valid()) return Error(fmt::format("opening {}: {}", path, errno_text(errno)), errno);
    src.input = src.file.get();
  }
  struct stat st {};
  if (::fstat(src.input, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = ::lseek(src.input, 0, SEEK_CUR);
    src.total = static_cast<int64_t>(st.st_size) - (at > 0 ? at : 0);
  }
  VESK_TRY_ASSIGN(src.head, readHead(src.input, src.label, kFormatProbeBytes));
  if (src.head.empty()) return Error(fmt::format("{} is empty", src.label));
  auto format = DetectFormat(src.head);
  if (!format && IsTarArchive(src.head)) {
    // Sample databases are often handed out as a tar of a dump directory.
    return Error(fmt::format("{} is not a dump: a tar archive pg_dump did not write (its first file is not "
                             "toc.dat); if a dump is inside, extract it and import that",
                             src.label));
  }
  if (!format) {
    return Error(fmt::format("{} is not a dump: neither SQL (plain or gzip, bzip2, xz or zstd compressed) nor a "
                             "pg_dump archive",
                             src.label));
  }
  src.format = *format;
  return src;
}

// Octal digits filling a tar header field of width bytes, NUL last.
void tarNumber(char* field, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::copy(digits.begin(), digits.end(), field);
  field[width - 1] = '\0';
}

std::array<char, kTarBlock> tarHeader(const DirEntry& m) {
  std::array<char, kTarBlock> h{};
  std::copy(m.name.begin(), m.name.end(), h.data());
  tarNumber(h.data() + 100, 8, 0600);
  tarNumber(h.data() + 108, 8, 0);
  tarNumber(h.data() + 116, 8, 0);
  tarNumber(h.data() + 124, 12, static_cast<uint64_t>(m.size));
  tarNumber(h.data() + 136, 12, 0);
  h[156] = '0';
  std::copy_n("ustar", 6, h.data() + 257);
  std::copy_n("00", 2, h.data() + 263);
  std::fill_n(h.data() + 148, 8, ' ');
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::string digits = fmt::format("{:06o}", sum);
  std::copy(digits.begin(), digits.end(), h.data() + 148);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Writes the directory's files as one tar stream into out, then closes
// it. The reader going away ends it early; a file that changes size meanwhile
// is an error (the stream is cut, and tar in the container fails).
Status writeTar(const std::string& dir, const std::vector<DirEntry>& members, fs::Fd out) {
  std::vector<char> buf(64 * 1024);
  const std::string label = "the dump stream";
  for (const auto& m : members) {
    auto header = tarHeader(m);
    VESK_TRY(fs::write_all(out.get(), label, std::string_view(header.data(), header.size())));
    std::string path = fs::join(dir, m.name);
    fs::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return Error(fmt::format("opening {}: {}", path, errno_text(errno)), errno);
    int64_t left = m.size;
    while (left > 0) {
      ssize_t n = ::read(in.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error(fmt::format("reading {}: {}", path, errno_text(errno)), errno);
      if (n == 0) return Error(fmt::format("{} shrank while it was read", path));
      VESK_TRY(fs::write_all(out.get(), label, std::string_view(buf.data(), static_cast<size_t>(n))));
      left -= n;
    }
    size_t pad = static_cast<size_t>((kTarBlock - m.size % kTarBlock) % kTarBlock);
    VESK_TRY(fs::write_all(out.get(), label, std::string(pad, '\0')));
  }
  return fs::write_all(out.get(), label, std::string(2 * kTarBlock, '\0'));
}

// ---- the load ------------------------------------------------------------

std::string_view decompressor(DumpFormat format) {
  switch (format) {
    case DumpFormat::GzipSQL: return "gzip";
    case DumpFormat::Bzip2SQL: return "bzip2";
    case DumpFormat::XzSQL: return "xz";
    case DumpFormat::ZstdSQL: return "zstd";
    default: return "";
  }
}

// The command loading a dump of this format from standard input into
// database as role (its password in the environment). Names are passed
// as arguments, never inside the script.
std::vector<std::string> loadCommand(DumpFormat format, const std::string& role, const std::string& database) {
  const std::string user = "--username=" + role;
  const std::string dbname = "--dbname=" + DatabaseArgument(database);
  switch (format) {
    case DumpFormat::Custom:
    case DumpFormat::Tar:
      return {"pg_restore", "--no-owner", format == DumpFormat::Tar ? "--format=tar" : "--format=custom", user,
              dbname};
    case DumpFormat::Directory:
      return {"sh", "-c",
              "d=$(mktemp -d) || exit 1\n"
              "tar -x -f - -C \"$d\" || { rm -rf \"$d\"; exit 1; }\n"
              "\"$@\" \"$d\"; s=$?; rm -rf \"$d\"; exit $s",
              "sh", "pg_restore", "--no-owner", "--format=directory", user, dbname};
    default:
      break;
  }
  // Without ON_ERROR_STOP psql goes on past the errors passed over; the
  // first other error ends the load from here.
  std::vector<std::string> psql = {"psql", "--no-psqlrc", "--quiet", "--set=ON_ERROR_STOP=0", "--set=VERBOSITY=terse",
                                    "--output=/dev/null", user, dbname};
  std::string_view tool = decompressor(format);
  if (tool.empty()) return psql;
  std::vector<std::string> cmd = {
      "sh", "-c",
      fmt::format("command -v {0} >/dev/null || {{ echo 'the db container has no {0} to decompress the dump' >&2; "
                  "exit 127; }}\n"
                  "set -o pipefail 2>/dev/null\n"
                  "{0} -dc | \"$@\"",
                  tool),
      "sh"};
  cmd.insert(cmd.end(), psql.begin(), psql.end());
  return cmd;
}

// The message of a server error the dump's owners and grants cause here.
bool aboutOwnersOrGrants(std::string_view message) {
  static constexpr std::string_view kPassedOver[] = {
      "must be member of role ",              // ALTER ... OWNER TO another role
      "must be able to SET ROLE ",            // the same, newer servers
      "permission denied to set role ",       // SET ROLE
      "permission denied to set session authorization",
      "must be owner of extension ",          // comments on extensions the server made
  };
  if (message.starts_with("role \"") && message.ends_with("\" does not exist")) return true;
  return std::any_of(std::begin(kPassedOver), std::end(kPassedOver),
                     [&](std::string_view p) { return message.starts_with(p); });
}

Result<int64_t> countTables(std::string_view database) {
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin(database));
  return conn.queryInt("SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE c.relkind IN ('r', 'p') AND n.nspname <> 'information_schema' "
                       "AND n.nspname NOT LIKE 'pg\\_%'");
}

// Whether any table or materialized view of the database holds a row, or
// it holds large objects. A view made WITH NO DATA refuses to be read and
// holds nothing.
Result<bool> holdsData(std::string_view database) {
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin(database));
  VESK_TRY_ASSIGN(std::string probes,
                  conn.queryText("SELECT COALESCE(string_agg(format('SELECT 1 FROM ONLY %s', c.oid::regclass), "
                                 "' UNION ALL '), '') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                 "WHERE (c.relkind = 'r' OR (c.relkind = 'm' AND c.relispopulated)) "
                                 "AND n.nspname <> 'information_schema' AND n.nspname NOT LIKE 'pg\\_%'"));
  std::string sql = "SELECT EXISTS (SELECT 1 FROM pg_largeobject_metadata)";
  if (!probes.empty()) sql += " OR EXISTS (" + probes + ")";
  return conn.queryBool(sql);
}


// The load itself: the source streamed into the container's tools.
Status load(Source& src, const state::Database& record, const std::string& copy, int stop,
            const ProgressFn& progress, int64_t& bytes) {
  LoadErrors errors;
  std::string tail = src.head.substr(src.head.size() - std::min(src.head.size(), kTailBytes));
  bytes = static_cast<int64_t>(src.head.size());
  auto lastReport = Clock::now();
  auto report = [&](bool force) {
    if (!progress) return;
    auto now = Clock::now();
    if (!force && now - lastReport < std::chrono::milliseconds(100)) return;
    lastReport = now;
    progress({bytes, src.total});
  };

  docker::SessionIO io;
  io.stop = stop;
  io.output = [&](docker::Channel ch, std::string_view data) -> Status {
    if (ch == docker::Channel::Stdout) return {};
    return errors.feed(data);
  };
  io.on_input = [&](std::string_view data) {
    bytes += static_cast<int64_t>(data.size());
    if (src.format == DumpFormat::SQL) {
      tail += data.substr(data.size() - std::min(data.size(), kTailBytes));
      if (tail.size() > 2 * kTailBytes) tail.erase(0, tail.size() - kTailBytes);
    }
    report(false);
  };

  std::thread feeder;
  Status fed;
  fs::Fd pipeRead;
  std::unique_ptr<IgnoreSignal> noPipeSignal;
  if (src.format == DumpFormat::Directory) {
    int fds[2];
    if (::pipe(fds) != 0) return Error("making a pipe: " + errno_text(errno), errno);
    pipeRead = fs::Fd(fds[0]);
    noPipeSignal = std::make_unique<IgnoreSignal>(SIGPIPE);
    bytes = 0;
    feeder = std::thread([&, out = fs::Fd(fds[1])]() mutable { fed = writeTar(src.dir, src.members, std::move(out)); });
    io.input = pipeRead.get();
  } else {
    io.input = src.input;
    io.input_prefix = src.head;
  }
  report(true);
  // Commits during the load need not wait for the disk (a dump of many
  // small statements waited on each): the copy counts only from the swap,
  // whose commit does wait, and for all before it.
  auto code = RunInContainer(kStackProject, loadCommand(src.format, record.User, copy),
                             {"PGPASSWORD=" + record.Password, "PGOPTIONS=-c synchronous_commit=off"}, io);
  pipeRead.reset();  // a feeder still writing meets a closed pipe
  if (feeder.joinable()) feeder.join();
  report(true);
  if (!code) return code.error();
  VESK_TRY(errors.finish());
  if (src.format == DumpFormat::Directory && !fed) return fed.error();
  // pg_restore ends with 1 when it passed over errors, and says so.
  const bool onlyPassedOver = *code == 1 && errors.passedOver() > 0 && errors.other().empty() &&
                              (src.format == DumpFormat::Custom || src.format == DumpFormat::Tar ||
                               src.format == DumpFormat::Directory);
  if (*code != 0 && !onlyPassedOver) {
    std::string last = strings::last_lines(errors.other(), kFailureLines);
    return Error(fmt::format("loading the dump ended with status {}{}", *code, last.empty() ? "" : ":\n" + last));
  }
  if (src.format == DumpFormat::SQL && src.head.starts_with(kPlainDumpStart) &&
      tail.find(kPlainDumpEnd) == std::string::npos) {
    return Error("the dump ends early: pg_dump's closing line is missing (was the file cut short?)");
  }
  return {};
}

Error interruptedBy(const Error& cause, int sig, std::string_view what) {
  if (sig == 0) return cause;
  return Error(fmt::format("{} stopped by {}", what, interrupt::signalName(sig))).ending_with(128 + sig);
}

}  // namespace

Status LoadErrors::feed(std::string_view data) {
  partial_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    Status s = line(std::string_view(partial_).substr(start, nl - start));
    if (!s) {
      partial_.clear();
      return s;
    }
  }
  partial_.erase(0, start);
  return {};
}

Status LoadErrors::finish() {
  if (partial_.empty()) return {};
  std::string last = std::move(partial_);
  partial_.clear();
  return line(last);
}

Status LoadErrors::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // pg_restore echoes the failed command, which may span lines, up to its
  // next message.
  if (text.starts_with("pg_restore: ") || text.starts_with("psql:")) in_command_ = false;
  if (in_command_) return {};
  if (text.starts_with("Command was: ")) {
    in_command_ = true;
    return {};
  }
  size_t at = text.find("ERROR:  ");
  if (at != std::string_view::npos) {
    std::string_view message = text.substr(at + 8);
    if (aboutOwnersOrGrants(message)) {
      ++passed_over_;
      return {};
    }
    return Error(std::string(strings::trim_space(text)));
  }
  for (std::string_view chatter : {"NOTICE:", "WARNING:", "INFO:", "DETAIL:", "HINT:", "CONTEXT:", "LINE ",
                                   "pg_restore: warning: errors ignored on restore"}) {
    if (text.find(chatter) != std::string_view::npos) return {};
  }
  if (strings::trim_space(text).empty() || other_.size() >= kMaxOther) return {};
  other_.append(text);
  other_ += '\n';
  return {};
}

Result<std::optional<Imported>> ImportDump(const state::Manager& store, const ImportRequest& request,
                                           const std::function<Result<Proceed>(DumpFormat)>& confirm,
                                           const ProgressFn& progress) {
  const std::string& database = request.database;
  VESK_TRY(CheckDatabaseName(database));
  if (!request.snapshot.empty()) VESK_TRY(CheckSnapshotName(request.snapshot));
  {
    // The question is asked without the lock; everything is checked again
    // under it afterwards.
    VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
    VESK_TRY(TrackedDatabase(locked.state, database));
  }
  VESK_TRY_ASSIGN(Source src, openSource(request.source));
  VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
  VESK_TRY(RequireOnServer(conn, database));
  VESK_TRY_ASSIGN(Proceed proceed, confirm(src.format));
  if (proceed == Proceed::No) return std::optional<Imported>{};

  Imported out;
  out.database = database;
  out.format = src.format;
  if (!request.snapshot.empty()) {
    VESK_TRY_WRAP(CreateSnapshot(store, database, request.snapshot),
                  "taking a snapshot before the import");
    out.snapshot = request.snapshot;
  }

  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  VESK_TRY_ASSIGN(state::Database record, TrackedDatabase(locked.state, database));
  VESK_TRY(RequireOnServer(conn, database));
  VESK_TRY_ASSIGN(std::string owner, DatabaseOwner(conn, database));
  VESK_TRY_ASSIGN(std::string copy, SnapshotDatabaseName(database, kImportPart));
  VESK_TRY_ASSIGN(std::string old, SnapshotDatabaseName(database, kImportReplacedPart));
  const std::string what = fmt::format("importing into database {}", quote(database));
  // Left behind by a run that was killed outright; a database there that
  // vesk did not make stops the import.
  VESK_TRY_WRAP(DropLeftoverCopy(conn, copy), what);
  VESK_TRY_WRAP(DropLeftoverCopy(conn, old), what);

  VESK_TRY_ASSIGN(std::unique_ptr<interrupt::Catcher> signals, interrupt::Catcher::install());
  const auto start = Clock::now();
  bool made = false;
  Status built = [&]() -> Status {
    VESK_TRY(CreateOwnedDatabase(conn, copy, owner));
    made = true;
    VESK_TRY(MarkCopy(conn, copy));
    if (signals->caught()) return Error("stopped");
    VESK_TRY(load(src, record, copy, signals->fd(), progress, out.bytes));
    if (signals->caught()) return Error("stopped");
    VESK_TRY_ASSIGN(out.tables, countTables(copy));
    if (signals->caught()) return Error("stopped");
    Status swapped = ReplaceDatabaseRetrying(conn, copy, database, old, [&] { return signals->caught(); });
    if (!swapped.ok() && signals->caught()) return Error("stopped");
    return swapped;
  }();
  if (!built.ok()) {
    if (made) (void)DropDatabaseOnly(conn, copy);
    return interruptedBy(built.error().wrap(what), signals->caught(), what);
  }
  out.seconds = secondsSince(start);
  // Past the swap the import is done: the replaced database goes whatever
  // arrives now. Its drop waits for the checkpoint the server forces, which
  // writes out all that was just loaded (half a second for a few hundred
  // MB), so a child finishes it after this command has returned, holding
  // the lock meanwhile: the next vesk command waits for it. A drop that
  // fails there leaves a marked copy, which the next import or the
  // database's removal drops.
  if (locked.lock.passesToChild()) {
    auto dropRetired = [&old] {
      auto c = ConnectAdmin();
      return c && DropDatabaseOnly(*c, old).ok() ? 0 : 1;
    };
    if (proc::run_detached(dropRetired, {locked.lock.fd()}) == proc::Detached::Started) {
      locked.lock.leaveToChild();
      return std::optional<Imported>(std::move(out));
    }
  }
  VESK_TRY_WRAP(DropDatabaseOnly(conn, old),
                fmt::format("database {} is imported, but its replaced copy {} is left", quote(database), quote(old)));
  return std::optional<Imported>(std::move(out));
}

Result<Exported> ExportDump(const state::Manager& store, const ExportRequest& request, const ProgressFn& progress) {
  const std::string& database = request.database;
  VESK_TRY(CheckDatabaseName(database));
  VESK_TRY_ASSIGN(state::Locked locked, ReadStateForChange(store));
  VESK_TRY(TrackedDatabase(locked.state, database));
  {
    VESK_TRY_ASSIGN(Connection conn, ConnectAdmin());
    VESK_TRY(RequireOnServer(conn, database));
  }
  const bool toStdout = request.target == "-";
  std::optional<fs::AtomicFile> file;
  if (!toStdout) {
    VESK_TRY_ASSIGN(bool data, holdsData(database).wrap_error(
                                   fmt::format("checking whether database {} holds data", quote(database))));
    // A dump of real rows is no one else's to read.
    auto made = data ? fs::AtomicFile::create(request.target, 0600, fs::NewMode::Exactly)
                     : fs::AtomicFile::create(request.target, 0644);
    if (!made) return made.error().wrap(fmt::format("writing {}", request.target));
    file.emplace(std::move(*made));
  }

  std::vector<std::string> cmd = {"pg_dump", "--username=" + std::string(kAdminUser), "--no-owner"};
  switch (request.format) {
    case ExportFormat::Custom: cmd.push_back("--format=custom"); break;
    case ExportFormat::SQL: cmd.push_back("--format=plain"); break;
    case ExportFormat::GzipSQL:
      cmd.push_back("--format=plain");
      cmd.push_back("--compress=6");
      break;
  }
  cmd.push_back("--dbname=" + DatabaseArgument(database));

  Exported out{database, toStdout ? "-" : request.target, request.format, 0, 0};
  std::string errors;
  auto lastReport = Clock::now();
  IgnoreSignal noSizeSignal(SIGXFSZ);
  docker::SessionIO io;
  io.output = [&](docker::Channel ch, std::string_view data) -> Status {
    if (ch == docker::Channel::Stderr) {
      if (errors.size() < kMaxOther) errors.append(data);
      return {};
    }
    if (file) {
      VESK_TRY_WRAP(file->write(data), fmt::format("writing {}", request.target));
    } else {
      VESK_TRY(fs::write_all(STDOUT_FILENO, "standard output", data));
    }
    out.bytes += static_cast<int64_t>(data.size());
    if (progress && Clock::now() - lastReport >= std::chrono::milliseconds(100)) {
      lastReport = Clock::now();
      progress({out.bytes, -1});
    }
    return {};
  };
  VESK_TRY_ASSIGN(std::unique_ptr<interrupt::Catcher> signals, interrupt::Catcher::install());
  io.stop = signals->fd();
  const std::string what = fmt::format("exporting database {}", quote(database));
  const auto start = Clock::now();
  auto code = RunInContainer(kStackProject, cmd, {}, io);
  if (!code) return interruptedBy(code.error().wrap(what), signals->caught(), what);
  if (*code != 0) {
    std::string last = strings::last_lines(errors, kFailureLines);
    return Error(fmt::format("{}: pg_dump exited with status {}{}", what, *code, last.empty() ? "" : ":\n" + last));
  }
  if (progress) progress({out.bytes, -1});
  if (file) VESK_TRY_WRAP(file->commit(), fmt::format("writing {}", request.target));
  out.seconds = secondsSince(start);
  return out;
}

}  // namespace vesk::postgres
