#pragma once
// state.json: what the program has provisioned and where projects run.
// Every access holds the exclusive lock on state.json.lock for a whole
// read-modify-write cycle; every write replaces the file atomically.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/file_lock.h"
#include "support/fs.h"
#include "support/timefmt.h"

namespace vesk::state {

inline constexpr int64_t kCurrentVersion = 4;

struct Database {
  std::string Name;
  std::string User;
  std::string Password;
  Time CreatedAt;
  friend bool operator==(const Database&, const Database&) = default;
};

struct Bucket {
  std::string Name;
  std::string AccessKey;
  std::string SecretKey;
  Time CreatedAt;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct Project {
  std::string Name;
  std::string ActivePath;
  std::string ConfigDir;
  Time UpdatedAt;
  friend bool operator==(const Project&, const Project&) = default;
};

struct Fork {
  std::string ID;
  std::string SourceProject;
  std::string Path;
  std::string Database;
  std::string ConfigDir;
  std::string Hostname;
  Time CreatedAt;
  Time SyncedAt;
  friend bool operator==(const Fork&, const Fork&) = default;
};

// std::map keeps keys in byte order, which is the order they are written in.
struct State {
  int64_t Version = 0;
  std::map<std::string, Database> Databases;
  std::map<std::string, Bucket> Buckets;
  std::map<std::string, Project> Projects;
  std::map<std::string, Fork> Forks;
  friend bool operator==(const State&, const State&) = default;
};

// Version 4 with four empty maps.
State DefaultState();

// The file's bytes: four-space indentation, no trailing newline.
Result<std::string> encode(const State& state);
Result<State> decode(std::string_view text);

// Refuses a state written by a newer vesk: writing it back would drop what
// this version does not know. Write checks it; a caller that changes
// anything outside the state before its Write checks it right after Read.
Status checkWritable(const State& state);

// The held exclusive lock; released on destruction or by release().
class Lock {
 public:
  Lock() = default;
  Lock(fs::Fd fd, fs::LockKind kind) : fd_(std::move(fd)), kind_(kind) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() { release(); }

  bool held() const { return fd_.valid(); }
  // Errors while unlocking are ignored: closing drops the lock anyway.
  void release();

  // Whether a child forked now holds the lock with this process: a flock
  // belongs to the open file, which the child shares; a record lock is
  // never passed on.
  bool passesToChild() const { return fd_.valid() && kind_ == fs::LockKind::Flock; }
  int fd() const { return fd_.get(); }
  // Closes this process's descriptor without unlocking, so a child forked
  // while the lock was held keeps it until that child ends.
  void leaveToChild() { fd_.reset(); }

 private:
  fs::Fd fd_;
  fs::LockKind kind_ = fs::LockKind::Flock;
};

// A state read under the lock; the lock goes with it.
struct Locked {
  State state;
  Lock lock;
};

// Called once by a Read that has waited about a second for the lock held
// by another process, before it goes on waiting.
void SetLockWaitNotice(std::function<void()> notice);

struct Manager {
  std::string Path;      // state.json
  std::string LockPath;  // state.json.lock; may be empty for a writer

  // Takes the lock and reads. The caller keeps the returned lock across its
  // Write; it is not re-entrant, so never Read again while holding it.
  Result<Locked> Read() const;
  // Replaces the file whole, with mode 0600. Call only while holding the lock.
  Status Write(const State& state) const;
  // Reads without touching the lock; a missing file is the default state.
  Result<State> readUnlocked() const;
};

}  // namespace vesk::state
