/*
 * Keeps the records of databases, buckets, projects and forks in one JSON file, guarded by a
 * separate lock file. Manager::Read takes the lock, decodes the file and returns the state
 * together with the lock. A caller that changes the state must keep that result alive while it
 * calls Write, which takes no lock of its own and replaces the whole file by a rename. Decoding
 * accepts missing keys but refuses wrong types, and encoding writes each known field even when it
 * is empty.
 */
#include "state/state.h"
#include "state/json.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>

#include "support/atomic_file.h"
#include "support/file_lock.h"
#include "support/json_out.h"

namespace vesk::state {
namespace {

using json::Value;

Error wrongType(const std::string& where, const char* want, const Value& got) {
  return Error(where + ": expected " + want + ", found " + got.type_name());
}

// Decoding helpers: a missing or null key leaves the target as it is.
const Value* field(const Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into obj, so it is valid only while the parsed document lives.
  return &*it;
}

// where is the dotted path of the record, so a bad value is named in full, as in
// "databases.shop.user: expected a string". out changes only on success.
Status getString(const Value& obj, const char* key, const std::string& where, std::string& out) {
  const Value* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(where + "." + key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

Status getTime(const Value& obj, const char* key, const std::string& where, Time& out) {
  const Value* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return wrongType(where + "." + key, "a time string", *v);
  // Text that does not parse as a time is an error, unlike a missing key, which leaves out
  // unchanged.
  auto t = parse_rfc3339(v->get_ref<const std::string&>());
  if (!t) return t.error().wrap(where + "." + key);
  out = *t;
  return {};
}

// decodeMap picks among these overloads by record type. Keys not listed are ignored and therefore
// gone after the next Write, so a new field needs a line both here and in the matching
// encodeRecord.
Status decodeRecord(const Value& v, const std::string& where, Database& r) {
  if (auto s = getString(v, "name", where, r.Name); !s) return s;
  if (auto s = getString(v, "user", where, r.User); !s) return s;
  if (auto s = getString(v, "password", where, r.Password); !s) return s;
  return getTime(v, "created_at", where, r.CreatedAt);
}

Status decodeRecord(const Value& v, const std::string& where, Bucket& r) {
  if (auto s = getString(v, "name", where, r.Name); !s) return s;
  if (auto s = getString(v, "access_key", where, r.AccessKey); !s) return s;
  if (auto s = getString(v, "secret_key", where, r.SecretKey); !s) return s;
  return getTime(v, "created_at", where, r.CreatedAt);
}

Status decodeRecord(const Value& v, const std::string& where, Project& r) {
  if (auto s = getString(v, "name", where, r.Name); !s) return s;
  if (auto s = getString(v, "active_path", where, r.ActivePath); !s) return s;
  if (auto s = getString(v, "config_dir", where, r.ConfigDir); !s) return s;
  return getTime(v, "updated_at", where, r.UpdatedAt);
}

Status decodeRecord(const Value& v, const std::string& where, Fork& r) {
  if (auto s = getString(v, "id", where, r.ID); !s) return s;
  if (auto s = getString(v, "source_project", where, r.SourceProject); !s) return s;
  if (auto s = getString(v, "path", where, r.Path); !s) return s;
  if (auto s = getString(v, "database", where, r.Database); !s) return s;
  if (auto s = getString(v, "config_dir", where, r.ConfigDir); !s) return s;
  if (auto s = getString(v, "hostname", where, r.Hostname); !s) return s;
  if (auto s = getTime(v, "created_at", where, r.CreatedAt); !s) return s;
  return getTime(v, "synced_at", where, r.SyncedAt);
}

// Reads one top-level map, such as "projects". A missing or null map leaves out empty, and the
// first bad record ends the decoding. The map key comes from the JSON key, not from the name field
// inside the record.
template <class Record>
Status decodeMap(const Value& doc, const char* key, std::map<std::string, Record>& out) {
  const Value* m = field(doc, key);
  if (!m) return {};
  if (!m->is_object()) return wrongType(key, "an object", *m);
  for (const auto& [name, v] : m->items()) {
    std::string where = std::string(key) + "." + name;
    Record r;
    // A null record still gets an entry under its name, holding a default record.
    if (!v.is_null()) {
      if (!v.is_object()) return wrongType(where, "an object", v);
      if (auto s = decodeRecord(v, where, r); !s) return s;
    }
    out[name] = std::move(r);
  }
  return {};
}

std::string timeText(Time t) { return format_rfc3339_nano(t); }

Value encodeRecord(const Database& r) {
  Value v = Value::object();
  v["name"] = r.Name;
  v["user"] = r.User;
  v["password"] = r.Password;
  v["created_at"] = timeText(r.CreatedAt);
  return v;
}

Value encodeRecord(const Bucket& r) {
  Value v = Value::object();
  v["name"] = r.Name;
  v["access_key"] = r.AccessKey;
  v["secret_key"] = r.SecretKey;
  v["created_at"] = timeText(r.CreatedAt);
  return v;
}

Value encodeRecord(const Project& r) {
  Value v = Value::object();
  v["name"] = r.Name;
  v["active_path"] = r.ActivePath;
  v["config_dir"] = r.ConfigDir;
  v["updated_at"] = timeText(r.UpdatedAt);
  return v;
}

// toJSON returns this same value, so a changed key alters both the state file and the records that
// commands print.
Value encodeRecord(const Fork& r) {
  Value v = Value::object();
  v["id"] = r.ID;
  v["source_project"] = r.SourceProject;
  v["path"] = r.Path;
  v["database"] = r.Database;
  v["config_dir"] = r.ConfigDir;
  v["hostname"] = r.Hostname;
  v["created_at"] = timeText(r.CreatedAt);
  v["synced_at"] = timeText(r.SyncedAt);
  return v;
}

// std::map iterates in name order, so equal maps are encoded in the same order. An empty map gives
// an empty object.
template <class Record>
Value encodeMap(const std::map<std::string, Record>& m) {
  Value v = Value::object();
  for (const auto& [name, r] : m) v[name] = encodeRecord(r);
  return v;
}

}  // namespace

json::Value toJSON(const Fork& fork) { return encodeRecord(fork); }

State DefaultState() {
  State s;
  s.Version = kCurrentVersion;
  return s;
}

Result<std::string> encode(const State& state) {
  Value doc = Value::object();
  doc["version"] = state.Version;
  doc["databases"] = encodeMap(state.Databases);
  doc["buckets"] = encodeMap(state.Buckets);
  doc["projects"] = encodeMap(state.Projects);
  doc["forks"] = encodeMap(state.Forks);
  return json::encode(doc, json::Layout::Indent4);
}

Result<State> decode(std::string_view text) {
  Value doc;
  if (std::string err; !json::parse(text, doc, err)) return Error(err);
  State s;
  // A document that is just null counts as a state with nothing set.
  if (doc.is_null()) return s;
  if (!doc.is_object()) return wrongType("state", "an object", doc);
  if (const Value* v = field(doc, "version")) {
    // The parser stores non-negative integers as unsigned, and those pass is_number_integer as
    // well, hence the second test. So -1 goes through this branch and 3 through the next, while
    // 9223372036854775808, one above the int64_t maximum, and 1.5 are refused.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      s.Version = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      s.Version = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      return wrongType("version", "an integer", *v);
    }
  }
  if (auto st = decodeMap(doc, "databases", s.Databases); !st) return st.error();
  if (auto st = decodeMap(doc, "buckets", s.Buckets); !st) return st.error();
  if (auto st = decodeMap(doc, "projects", s.Projects); !st) return st.error();
  if (auto st = decodeMap(doc, "forks", s.Forks); !st) return st.error();
  return s;
}

// Lets go of the lock held so far before taking over the other's descriptor. The self check keeps
// an object assigned to itself from releasing its own lock.
Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    kind_ = other.kind_;
  }
  return *this;
}

// A Lock without a valid descriptor has nothing to release. The explicit unlock ends a flock even
// while a forked child still holds a copy of the descriptor, which closing alone would not do.
void Lock::release() {
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  // A record lock is not undone by flock; it ends when the descriptor is closed.
  fd_.reset();
}

namespace {

// A function-local static is built on first use, so the notice can be set at any point of
// start-up.
std::function<void()>& waitNotice() {
  static std::function<void()> notice;
  return notice;
}

// Opens (creating with mode 0600) and locks the lock file, blocking until
// the lock is granted.
Result<Lock> acquireLock(const std::string& lockPath) {
  // Close-on-exec: a child program must not inherit, and so prolong, the lock.
  fs::Fd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return sys_error("open", lockPath, errno).wrap("opening lock file");
  // A record lock (where the file system has no flock) holds only while
  // this is the process's one descriptor of the lock file.
  // Poll briefly first, with short sleeps so a lock let go soon is taken
  // soon, and so that a wait of about a second can be said once before
  // blocking for as long as the other command takes.
  const auto sayAt = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The pauses are in microseconds and double up to a cap: 1, 2, 4, 8, 16 and 32 ms, then 50 ms
  // each time.
  for (useconds_t pause = 1'000;; pause = std::min<useconds_t>(pause * 2, 50'000)) {
    auto kind = fs::lock_file(fd.get(), lockPath, fs::LockWait::DontBlock);
    if (kind) return Lock(std::move(fd), *kind);
    // EWOULDBLOCK means that the lock is held elsewhere and is worth another try; other errors
    // would not pass with waiting.
    if (kind.error().sys_errno() != EWOULDBLOCK) return kind.error().wrap("acquiring flock");
    // Checked after the attempt, so the lock is tried at least once however slow the start was.
    if (std::chrono::steady_clock::now() >= sayAt) break;
    ::usleep(pause);
  }
  // An empty std::function tests false, so without a notice set the wait goes on silently.
  if (auto& notice = waitNotice()) notice();
  auto kind = fs::lock_file(fd.get(), lockPath, fs::LockWait::Block);
  if (!kind) return kind.error().wrap("acquiring flock");
  return Lock(std::move(fd), *kind);
}

}  // namespace

// Replaces the earlier notice; an empty function turns it off.
void SetLockWaitNotice(std::function<void()> notice) { waitNotice() = std::move(notice); }

// The lock is taken before the file is read and handed out with the state, so what the caller sees
// stays current, among commands using the lock, until it drops the Locked.
Result<Locked> Manager::Read() const {
  auto lock = acquireLock(LockPath);
  if (!lock) return lock.error().wrap("acquiring state lock");
  auto st = readUnlocked();
  if (!st) return st.error();  // the lock goes with this scope
  return Locked{std::move(*st), std::move(*lock)};
}

Result<State> Manager::readUnlocked() const {
  auto text = fs::read_file(Path);
  if (!text) {
    // Only a missing file stands for a fresh state. An unreadable or malformed one is an error, so
    // a following Write cannot replace its records with an empty state.
    if (text.error().is_not_exist()) return DefaultState();
    return text.error().wrap("reading state file");
  }
  auto st = decode(*text);
  if (!st) return st.error().wrap("parsing state file");
  return st;
}

// Read does not call this, so a file with a newer version can be read but not written back, which
// would drop the fields unknown here. An equal or lower version passes and is written with its
// number unchanged.
Status checkWritable(const State& state) {
  if (state.Version > kCurrentVersion)
    return Error(fmt::format("state file version {} is newer than this vesk ({}); upgrade vesk", state.Version,
                             kCurrentVersion));
  return {};
}

// The caller must still hold the lock from the Read that produced this state. The version is
// checked before anything on disk is touched.
Status Manager::Write(const State& state) const {
  VESK_TRY(checkWritable(state));
  std::string dir = fs::dir_name(Path);
  if (auto st = fs::mkdir_all(dir, 0755); !st) return st.error().wrap("creating state directory");
  // Encoded before the temporary file is created, so a failure here leaves no file behind.
  auto data = encode(state);
  if (!data) return data.error().wrap("encoding state");
  // Always owner-only, whatever mode an earlier file had: it holds credentials.
  auto file = fs::AtomicFile::create(Path, 0600, fs::NewMode::Exactly);
  if (!file) return file.error().wrap("writing temporary state file");
  if (auto st = file->write(*data); !st) return st.error().wrap("writing temporary state file");
  // Synced before the rename, so that after a crash the final name does not lead to content that
  // never reached the disk.
  if (auto st = file->sync(); !st) return st.error().wrap("writing temporary state file");
  // commit can fail after the rename, when the new state is already in place; committed() selects
  // the message that tells the two cases apart.
  if (auto st = file->commit(); !st)
    return st.error().wrap(file->committed() ? "syncing state directory" : "renaming state file");
  return {};
}

}  // namespace vesk::state
