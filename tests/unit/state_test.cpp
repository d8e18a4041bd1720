/*
 * Tests the state store on real files: the exact JSON, what decoding accepts and refuses, locking,
 * replacement of the file, and processes that compete or are killed. Read takes the lock and
 * returns it together with the state, so the lock lasts as long as that result unless it is
 * released or handed on. Write takes no lock itself; a caller changing the state keeps the result
 * of Read alive until Write has returned. The concurrency tests fork children and use pipes or
 * exit codes to learn what happened in them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/fixtures.h"
#include "state/state.h"
#include "support/detach.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::TempDir;

// The lock is a file of its own because Write replaces state.json by rename. A lock on the old
// file would not guard the new one.
state::Manager managerIn(const TempDir& tmp) { return {tmp / "state.json", tmp / "state.json.lock"}; }

// Returns 0 for a missing file, which matches none of the expected modes. The mask keeps the
// set-id and sticky bits, so these would show up as well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// True when another open file description could take the lock right now.
bool lockIsFree(const std::string& lockPath) {
  // flock belongs to the open file description, so a fresh open competes with a lock held by this
  // same process. Without O_CREAT a missing lock file gives false rather than being created.
  fs::Fd fd(::open(lockPath.c_str(), O_RDWR));
  if (!fd.valid()) return false;
  // LOCK_NB makes a held lock fail at once, where a plain request would hang the test.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd.get(), LOCK_UN);
  return true;
}

TEST(StateEncoding, ExactBytes) {
  state::State s = state::DefaultState();
  // Time holds seconds and nanoseconds, so 123456000 prints as .123456 with the trailing zeros
  // dropped, and the 100 used for the bucket prints as .0000001.
  Time t{1893553445, 123456000};  // 2030-01-02T03:04:05.123456Z
  s.Databases["b"] = {"b", "b", "pw<&>", t};
  s.Databases["a"] = {"a", "a", "x", Time{1893553445, 0}};
  s.Databases["Z"] = {"Z", "Z", "", Time{}};
  s.Buckets["media"] = {"media", "media", "secret", Time{1893553445, 100}};
  s.Projects["app"] = {"app", "/src/app", "/h/projects/app", t};
  s.Forks["app-f1"] = {"app-f1", "app", "/src/app-f1", "app-f1", "/h/projects/app-f1", "app-f1.vesk.test", t, Time{}};
  const std::string want = R"({
    "version": 4,
    "databases": {
        "Z": {
            "name": "Z",
            "user": "Z",
            "password": "",
            "created_at": "0001-01-01T00:00:00Z"
        },
        "a": {
            "name": "a",
            "user": "a",
            "password": "x",
            "created_at": "2030-01-02T03:04:05Z"
        },
        "b": {
            "name": "b",
            "user": "b",
            "password": "pw\u003c\u0026\u003e",
            "created_at": "2030-01-02T03:04:05.123456Z"
        }
    },
    "buckets": {
        "media": {
            "name": "media",
            "access_key": "media",
            "secret_key": "secret",
            "created_at": "2030-01-02T03:04:05.0000001Z"
        }
    },
    "projects": {
        "app": {
            "name": "app",
            "active_path": "/src/app",
            "config_dir": "/h/projects/app",
            "updated_at": "2030-01-02T03:04:05.123456Z"
        }
    },
    "forks": {
        "app-f1": {
            "id": "app-f1",
            "source_project": "app",
            "path": "/src/app-f1",
            "database": "app-f1",
            "config_dir": "/h/projects/app-f1",
            "hostname": "app-f1.vesk.test",
            "created_at": "2030-01-02T03:04:05.123456Z",
            "synced_at": "0001-01-01T00:00:00Z"
        }
    }
})";
  TempDir tmp;
  auto m = managerIn(tmp);
  ASSERT_TRUE(m.Write(s).ok());
  EXPECT_EQ(*fs::read_file(m.Path), want);
  EXPECT_EQ(modeOf(m.Path), 0600u);
  // Neither a temporary file nor a lock file is left, which shows that Write does not touch the
  // lock.
  EXPECT_EQ(testing::list_dir(tmp.path()), std::vector<std::string>{"state.json"});

  auto back = m.readUnlocked();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
}

TEST(StateEncoding, EmptyStateKeepsEveryKey) {
  // The maps appear as {} even when empty. The two cases differ in version alone: DefaultState
  // carries 4, a plain State 0.
  EXPECT_EQ(*state::encode(state::DefaultState()),
            "{\n    \"version\": 4,\n    \"databases\": {},\n    \"buckets\": {},\n"
            "    \"projects\": {},\n    \"forks\": {}\n}");
  EXPECT_EQ(*state::encode(state::State{}),
            "{\n    \"version\": 0,\n    \"databases\": {},\n    \"buckets\": {},\n"
            "    \"projects\": {},\n    \"forks\": {}\n}");
}

TEST(StateDecoding, TolerantShapes) {
  struct Case {
    const char* text;
    state::State want;
  };
  state::State withFork;
  // 05:04:05.5+02:00 is 03:04:05.5 in UTC, hence second 1893553445 with 500000000 nanoseconds. The
  // null synced_at and path decode like missing keys.
  withFork.Version = 7;
  // Offsets are accepted and become UTC; unknown keys vanish.
  withFork.Forks["f"] = {"f", "", "", "", "", "", Time{1893553445, 500000000}, Time{}};
  state::State nullRecord;
  // A null record still creates its entry, with empty fields.
  nullRecord.Databases["x"] = {};
  Case cases[] = {
      {"{}", state::State{}},
      {"null", state::State{}},
      {R"({"version": 4, "databases": null, "buckets": null, "projects": null, "forks": null})",
       state::DefaultState()},
      {R"({"extra": {"deep": [1]}, "version": 4})", state::DefaultState()},
      {R"({"version": 7, "forks": {"f": {"id": "f", "created_at": "2030-01-02T05:04:05.5+02:00",
          "synced_at": null, "path": null, "unknown": true}}})",
       withFork},
      {R"({"databases": {"x": null}})", nullRecord},
  };
  for (const auto& c : cases) {
    auto s = state::decode(c.text);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().message();
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST(StateDecoding, RejectsWrongShapes) {
  TempDir tmp;
  auto m = managerIn(tmp);
  // Shape errors give the dotted path to the value, syntax errors a column counted from 1. The
  // text with the unclosed password is 40 characters long, so its error is at column 41, just past
  // the end. The year 0000 case fails because taking off its +01:00 offset moves it into the year
  // before.
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"", "parsing state file: parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"[]", "parsing state file: state: expected an object, found array"},
      {R"({"version": "4"})", "parsing state file: version: expected an integer, found string"},
      {R"({"version": 4.5})", "parsing state file: version: expected an integer, found number"},
      {R"({"forks": []})", "parsing state file: forks: expected an object, found array"},
      {R"({"buckets": {"b": 1}})", "parsing state file: buckets.b: expected an object, found number"},
      {R"({"databases": {"d": {"password": 5}}})",
       "parsing state file: databases.d.password: expected a string, found number"},
      {R"({"projects": {"p": {"updated_at": "yesterday"}}})",
       R"(parsing state file: projects.p.updated_at: parsing time "yesterday": not in RFC 3339 format)"},
      {R"({"databases": {"d": {"created_at": "2030-01-02T03:04:05"}}})",
       R"(parsing state file: databases.d.created_at: parsing time "2030-01-02T03:04:05": missing zone offset)"},
      // The file holds credentials: a syntax error gives its place, never the bytes there.
      {R"({"databases": {"d": {"password": "s3cr3t)",
       "parsing state file: parse error at line 1, column 41: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {R"({"databases": {"d": {"password": s3cr3t}}})",
       "parsing state file: parse error at line 1, column 34: syntax error while parsing value - invalid literal"},
      {R"({"buckets": {s3cr3t: 1}})",
       "parsing state file: parse error at line 1, column 14: syntax error while parsing object key - "
       "invalid literal; expected string literal"},
      {"{\"password\": \"s3\tcr3t\"}",
       "parsing state file: parse error at line 1, column 17: syntax error while parsing value - invalid string: "
       "control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {R"({"version": 1e999})", "parsing state file: number overflow"},
      {R"({"forks": {"f": {"synced_at": "0000-01-01T00:00:00+01:00"}}})",
       R"(parsing state file: forks.f.synced_at: parsing time "0000-01-01T00:00:00+01:00": year outside 0000-9999 in UTC)"},
  };
  for (const auto& c : cases) {
    testing::write_text(m.Path, c.text);
    // Goes through Read rather than decode, so the release of the lock on a failed parse is tested
    // too.
    auto r = m.Read();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(lockIsFree(m.LockPath)) << "a failed read must release the lock";
  }
}

TEST(StateStore, ReadWithoutFileCreatesOnlyTheLock) {
  TempDir tmp;
  auto m = managerIn(tmp);
  {
    // The inner block sets the lifetime of r, and its closing brace is what releases the lock.
    auto r = m.Read();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->state, state::DefaultState());
    EXPECT_TRUE(r->lock.held());
    EXPECT_FALSE(lockIsFree(m.LockPath));
  }
  EXPECT_TRUE(lockIsFree(m.LockPath));
  EXPECT_FALSE(exists(m.Path));
  // The lock file stays behind after release, empty and readable by its owner alone.
  EXPECT_EQ(*fs::read_file(m.LockPath), "");
  EXPECT_EQ(modeOf(m.LockPath), 0600u);
}

TEST(StateStore, ReleaseIsExplicitOrOnScopeExit) {
  TempDir tmp;
  auto m = managerIn(tmp);
  auto r = m.Read();
  ASSERT_TRUE(r.ok());
  // The move takes over the held lock. The old object no longer holds anything, so its destruction
  // cannot unlock the file early.
  state::Lock moved = std::move(r->lock);
  EXPECT_FALSE(r->lock.held());
  EXPECT_FALSE(lockIsFree(m.LockPath));
  moved.release();
  // A second release must do nothing.
  moved.release();
  EXPECT_TRUE(lockIsFree(m.LockPath));
}

TEST(StateStore, MissingHomeIsNotCreatedByRead) {
  TempDir tmp;
  state::Manager m{tmp / "home/state.json", tmp / "home/state.json.lock"};
  auto r = m.Read();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "acquiring state lock: opening lock file: open " + (tmp / "home/state.json.lock") +
                                     ": no such file or directory");
  // The cause can still be tested for after two layers of text were put in front of it.
  EXPECT_TRUE(r.error().is_not_exist());
  EXPECT_FALSE(exists(tmp / "home"));

  // Only a write creates the home.
  state::Manager writer{tmp / "home/state.json", ""};
  ASSERT_TRUE(writer.Write(state::DefaultState()).ok());
  EXPECT_EQ(modeOf(tmp / "home"), 0755u);
  EXPECT_EQ(modeOf(writer.Path), 0600u);
}

TEST(StateStore, RoundTripDropsUnknownKeysAndFillsMaps) {
  TempDir tmp;
  auto m = managerIn(tmp);
  testing::write_text(m.Path, R"({"forks": null, "legacy": 1})");
  auto r = m.Read();
  ASSERT_TRUE(r.ok());
  // A missing version stays 0 and is not raised to the current one.
  EXPECT_EQ(r->state.Version, 0);
  ASSERT_TRUE(m.Write(r->state).ok());
  EXPECT_EQ(*fs::read_file(m.Path), *state::encode(state::State{}));
}

// Temporary names end in six random characters; tests compare them masked.
std::string maskTemp(const std::string& text) {
  // Exactly six letters or digits are masked. A shorter suffix would stay visible and fail the
  // comparison.
  return std::regex_replace(text, std::regex(R"(\.tmp\.[A-Za-z0-9]{6})"), ".tmp.XXXXXX");
}

TEST(StateStore, NewerFileIsReadButNeverWritten) {
  TempDir tmp;
  auto m = managerIn(tmp);
  // Holds a key this program does not know. Decoding drops such keys, so writing the state back
  // would lose it.
  const std::string newer = R"({"version": 5, "databases": {"d": {"name": "d"}}, "future": {"x": 1}})";
  testing::write_text(m.Path, newer);
  auto r = m.Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->state.Version, 5);
  EXPECT_EQ(r->state.Databases.count("d"), 1u);
  const std::string refusal = "state file version 5 is newer than this vesk (4); upgrade vesk";
  EXPECT_EQ(state::checkWritable(r->state).error().message(), refusal);
  // r is still alive and holds the lock here, as in a normal change of the state.
  auto st = m.Write(r->state);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), refusal);
  // Byte for byte the old file: the refusal comes before anything is replaced.
  EXPECT_EQ(*fs::read_file(m.Path), newer);
  EXPECT_EQ(testing::list_dir(tmp.path()).size(), 2u) << "nothing but the state and its lock";

  // This version and older ones, unversioned included, are written as they are.
  for (int64_t v : {4, 3, 0}) {
    state::State s;
    s.Version = v;
    EXPECT_TRUE(state::checkWritable(s).ok()) << v;
    ASSERT_TRUE(m.Write(s).ok()) << v;
  }
}

TEST(StateStore, WriteFailuresLeaveTheOldFile) {
  TempDir tmp;
  auto m = managerIn(tmp);
  testing::write_text(tmp / "file", "");

  // A file loosened by hand is written back owner-only.
  testing::write_text(m.Path, "{}");
  ASSERT_EQ(::chmod(m.Path.c_str(), 0644), 0);
  ASSERT_TRUE(m.Write(state::DefaultState()).ok());
  EXPECT_EQ(modeOf(m.Path), 0600u);
  const std::string before = *fs::read_file(m.Path);

  // 250 characters are a valid name on their own, but ".tmp." and six more make 261, past the
  // usual limit of 255. So the temporary file cannot be opened.
  const std::string longName = tmp / std::string(250, 'n');
  struct Case {
    std::string path;
    // Runs just before the Write of its own case.
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {tmp / "file/state.json", [] {},
       "creating state directory: mkdir " + (tmp / "file") + ": not a directory"},
      {longName, [] {}, "writing temporary state file: open " + longName + ".tmp.XXXXXX: file name too long"},
      {tmp / "dir", [&] { ::mkdir((tmp / "dir").c_str(), 0755); },
       "renaming state file: rename " + (tmp / "dir.tmp.XXXXXX") + " " + (tmp / "dir") + ": is a directory"},
  };
  for (auto& c : cases) {
    c.setup();
    auto st = state::Manager{c.path, ""}.Write(state::DefaultState());
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(maskTemp(st.error().message()), c.error);
  }
  std::vector<std::string> left = testing::list_dir(tmp.path());
  // Sorted so that the comparison does not depend on directory order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dir", "file", "state.json"})) << "no temporary file survives";
  // None of the failures above may have touched the good file beside them.
  EXPECT_EQ(*fs::read_file(m.Path), before);
}

// Runs body in a child process and returns its pid; the child exits 0 when
// body returns true.
template <class Body>
pid_t spawn(Body body) {
  // The child leaves through _exit, which skips exit handlers and does not flush output buffers
  // copied from the test process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  return pid;
}

// Folds both ways of ending into one number, as shells do: the exit code, or 128 plus the signal.
// SIGKILL is 9 and gives 137.
int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

TEST(StateConcurrency, ParallelReadModifyWriteLosesNoUpdate) {
  TempDir tmp;
  auto m = managerIn(tmp);
  constexpr int kProcs = 6, kRounds = 30;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pids.push_back(spawn([&] {
      for (int i = 0; i < kRounds; ++i) {
        // r lives to the end of the round, so the lock covers the read, the change and the write.
        // If it were released before Write, two processes could read the same count and one
        // increment would be lost.
        auto r = m.Read();
        if (!r) return false;
        auto& counter = r->state.Databases["counter"];
        // The password field serves as the counter. It is empty at first, which atoi reads as 0.
        counter.Password = std::to_string(std::atoi(counter.Password.c_str()) + 1);
        if (!m.Write(r->state)) return false;
      }
      return true;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(waitExit(pid), 0);
  auto r = m.Read();
  ASSERT_TRUE(r.ok());
  // Six processes with 30 rounds each must end at 180; a lost update would leave less.
  EXPECT_EQ(r->state.Databases["counter"].Password, std::to_string(kProcs * kRounds));
}

TEST(StateConcurrency, HolderKilledBlocksNoOne) {
  TempDir tmp;
  auto m = managerIn(tmp);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = spawn([&] {
    // r stays in scope during the pause, so the child still holds the lock when it is killed.
    auto r = m.Read();
    if (!r) return false;
    (void)!::write(ready[1], "x", 1);
    ::pause();
    return true;
  });
  char c;
  // Waits for the child's byte, which is sent after it has the lock. Without this the probe below
  // could run too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(lockIsFree(m.LockPath));
  ::kill(pid, SIGKILL);
  // Once the child has been waited for, its descriptors are closed, and the kernel drops the lock
  // with the last of them.
  EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
  auto r = m.Read();
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// An import's last drop runs in a detached child: the lock goes with it,
// and the child neither keeps the caller's output open nor takes its
// terminal's signals.
TEST(StateConcurrency, ALockLeftToADetachedChildHoldsUntilItEnds) {
  TempDir tmp;
  auto m = managerIn(tmp);
  auto r = m.Read();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->lock.passesToChild());
  // report carries the child's findings back, and go keeps it waiting until told to end. unkept is
  // left out of the list handed to run_detached, so the child must find it closed.
  int report[2], go[2], unkept[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(unkept), 0);
  // Sent through the pipe as raw bytes, which works because both ends run the same program.
  struct Seen {
    pid_t pid;
    bool ownSession, quietOutput, unkeptClosed;
  };
  auto work = [&] {
    struct stat out {}, null {};
    // A process whose session id equals its own pid leads a session of its own, apart from the
    // caller's terminal.
    Seen seen{::getpid(), ::getsid(0) == ::getpid(),
              ::fstat(STDOUT_FILENO, &out) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
                  out.st_rdev == null.st_rdev,
              ::fcntl(unkept[1], F_GETFD) == -1};
    if (::write(report[1], &seen, sizeof seen) != sizeof seen) return 1;
    char c;
    // Blocks until the parent writes to go, which keeps the child and its lock alive for the
    // checks.
    return ::read(go[0], &c, 1) == 1 ? 0 : 2;
  };
  // The child's lock descriptor shares one open file description with the parent's, so the lock
  // holds while either copy is open.
  ASSERT_EQ(proc::run_detached(work, {r->lock.fd(), report[1], go[0]}), proc::Detached::Started);
  // The parent must give up its copy without unlocking, because an explicit unlock would free the
  // shared lock for the child as well.
  r->lock.leaveToChild();
  // The parent's own write end of unkept has to be closed, or the read that expects end of file
  // below would never return.
  for (int fd : {report[1], go[0], unkept[1]}) ::close(fd);
  Seen seen{};
  ASSERT_EQ(::read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
  EXPECT_TRUE(seen.ownSession);
  EXPECT_TRUE(seen.quietOutput);
  EXPECT_TRUE(seen.unkeptClosed);
  char c;
  // Zero means end of file.
  EXPECT_EQ(::read(unkept[0], &c, 1), 0);  // no writer left anywhere
  EXPECT_FALSE(lockIsFree(m.LockPath));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(waitExit(seen.pid), 0);
  EXPECT_TRUE(lockIsFree(m.LockPath));
  for (int fd : {report[0], go[1], unkept[0]}) ::close(fd);
}

TEST(StateConcurrency, WriterKilledAnywhereLeavesCompleteFile) {
  TempDir tmp;
  auto m = managerIn(tmp);
  // The fixed seed draws the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 rng(12345);
  const std::string filler(2000, 'x');
  for (int round = 0; round < 25; ++round) {
    pid_t pid = spawn([&] {
      // Sizes swing, so a torn write could not pass for a complete file.
      for (int i = 0;; ++i) {
        auto r = m.Read();
        if (!r) return false;
        state::State s = state::DefaultState();
        // Gives 1 to 40 records. In round 0 the counts run 1, 8, 15 and so on, and wrap to 3 at i
        // = 6. With 2000 bytes of filler per record, the file swings between about 2 and 80
        // kilobytes.
        int n = 1 + (i * 7 + round) % 40;
        for (int k = 0; k < n; ++k) s.Databases["db" + std::to_string(k)] = {"db", "u", filler, now_utc()};
        // Stores the record count inside the same state, so a reader can tell whether both parts
        // come from one write.
        s.Projects["meta"].ActivePath = std::to_string(n);
        if (!m.Write(s)) return false;
      }
    });
    // Waits between 0.5 and 20 milliseconds, so that the kills land at different points of the
    // writer's loop.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(rng)));
    ::kill(pid, SIGKILL);
    // The writer's loop ends by itself only when Read or Write fails, which would show as exit
    // code 1 instead of the signal.
    ASSERT_EQ(waitExit(pid), 128 + SIGKILL) << "writer failed on its own";
    // Also shows that the lock did not outlive the killed writer, since Read has to take it.
    auto r = m.Read();
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.error().message();
    if (!exists(m.Path)) continue;  // killed before its first write
    // The number of records must match the count written with them.
    EXPECT_EQ(std::to_string(r->state.Databases.size()), r->state.Projects["meta"].ActivePath) << "round " << round;
  }
}

}  // namespace
}  // namespace vesk
