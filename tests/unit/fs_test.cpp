/*
 * Exercises the fs support functions on a real file system: atomic replacement, locks, bounded
 * reads and recursive removal. Tests work inside their own TempDir and judge the outcome from
 * directory listings, contents, modes and link texts, so a leftover temporary file shows up as an
 * extra name. Whatever needs a second process, such as a killed writer, a rival for a lock or a
 * read that might hang, runs in testing::in_child, which hands back the child's string or names
 * the signal that ended it. The umask belongs to the whole process, so tests that depend on a
 * certain one set it through ScopedUmask.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "harness/fixtures.h"
#include "support/atomic_file.h"
#include "support/file_lock.h"
#include "support/file_lock.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::TempDir;
using Names = std::vector<std::string>;

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. stat follows
// links, so for a link this is the target's mode. A failed stat gives 0, which no expectation here
// equals.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Works on its own copy. Directory order is unspecified, so a listing of several names has to be
// sorted before it is compared.
Names sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Restores the umask at scope exit.
struct ScopedUmask {
  // umask can only be read by setting it; the one call installs the new mask and yields the one to
  // put back.
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicFile, ReplacesOnlyOnCommit) {
  TempDir tmp;
  const std::string path = tmp / "f";
  testing::write_text(path, "old");
  {
    // This writer is never committed. Leaving the block destroys it, and that alone must discard
    // the temporary file and leave the target untouched.
    auto f = fs::AtomicFile::create(path, 0644);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_TRUE(f->write("new, not committed").ok());
    EXPECT_EQ(sorted(testing::list_dir(tmp.path())).size(), 2u) << "the temporary file sits beside the target";
    EXPECT_EQ(testing::read_text(path), "old");
  }
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"f"}) << "an abandoned file removes its temporary file";
  EXPECT_EQ(testing::read_text(path), "old");

  // A reader that opened the old file keeps seeing all of it.
  std::FILE* before = std::fopen(path.c_str(), "r");
  ASSERT_NE(before, nullptr);
  // The rename gives the name to a new file while the open stream still refers to the old one.
  // Nothing has been read through the stream yet, so the fread below really fetches its bytes
  // after the replacement; an overwrite in place would show "new".
  ASSERT_TRUE(fs::write_file_atomic(path, "new", 0644).ok());
  char buf[8] = {};
  // Asks for 7 bytes and gets the 3 of "old"; the zeroed rest of buf ends the string for the
  // comparison.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, before), 3u);
  EXPECT_STREQ(buf, "old");
  std::fclose(before);
  EXPECT_EQ(testing::read_text(path), "new");
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"f"});
}

// Large files are flushed on a second thread while written: moving the
// writer, abandoning it or committing it in the middle keeps every byte.
TEST(AtomicFile, LargeFilesWrittenOutWhileGrowing) {
  TempDir tmp;
  const std::string chunk(20 << 20, 'x');
  for (bool commit : {true, false}) {
    const std::string path = tmp / (commit ? "kept" : "abandoned");
    {
      auto made = fs::AtomicFile::create(path, 0644);
      ASSERT_TRUE(made.ok()) << made.error().message();
      // The optional lets the moved-from writer be destroyed at a chosen moment, while the writer
      // that took over is still in use.
      std::optional<fs::AtomicFile> f;
      f.emplace(std::move(*made));
      ASSERT_TRUE(f->write(chunk).ok());
      ASSERT_TRUE(f->write(chunk).ok());  // past the mark: a flush starts
      fs::AtomicFile moved = std::move(*f);
      // The destructor of a moved-from writer must leave alone the descriptor, the running flush
      // and the temporary file that now belong to moved; the write and commit that follow would
      // suffer otherwise.
      f.reset();
      ASSERT_TRUE(moved.write("end").ok());
      // Without the commit, moved is destroyed at the end of the block with 40 MiB written, so
      // abandoning has to cope with a flush that may still be running.
      if (commit) {
        ASSERT_TRUE(moved.commit().ok());
      }
    }
    struct stat st {};
    if (commit) {
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Two chunks of 20971520 bytes and the 3 of "end" make 41943043, so a write lost around the
      // move shows in the size.
      EXPECT_EQ(st.st_size, static_cast<off_t>(2 * chunk.size() + 3));
    } else {
      EXPECT_NE(::stat(path.c_str(), &st), 0);
    }
  }
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"kept"});
}

// Covers two points of failure: a target that cannot be replaced because it is a directory, and a
// temporary file that cannot be created at all. The listing after the first shows that the cleanup
// also runs on the error path.
TEST(AtomicFile, FailedCommitLeavesNoTemporaryFile) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  auto st = fs::write_file_atomic(tmp / "dir", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sys_errno(), EISDIR) << st.error().message();
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"dir"});

  auto missing = fs::write_file_atomic(tmp / "absent/f", "x", 0644);
  ASSERT_FALSE(missing.ok());
  // With no parent directory the temporary file cannot be made, so the message names its pattern,
  // XXXXXX included, and not the target.
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "absent/f.tmp.XXXXXX") + ": no such file or directory");
}

// A writer killed between creating its temporary file and renaming it
// leaves that file behind; the next replacement of the same target removes
// it, but never the temporary file of a writer still at work.
TEST(AtomicFile, NextWriteRemovesWhatKilledWritersLeft) {
  TempDir tmp;
  const std::string path = tmp / "config.json", other = tmp / "other";
  testing::write_text(path, "old");
  // The same target comes twice, so that one later write has to clear several leftovers; the other
  // target shows that the clearing is confined to files of the name being written.
  for (const std::string& target : {path, path, other}) {
    // SIGKILL cannot be caught, so no destructor runs in the child and its temporary file stays.
    // The expected string also proves that the child did not get past raise.
    EXPECT_EQ(testing::in_child([&] {
                auto f = fs::AtomicFile::create(target, 0644);
                if (f.ok()) (void)f->write("half");
                ::raise(SIGKILL);
                return std::string("not killed");
              }),
              "<killed by signal " + std::to_string(SIGKILL) + ">");
  }
  ASSERT_EQ(testing::list_dir(tmp.path()).size(), 4u) << "three files left behind";

  auto live = fs::AtomicFile::create(path, 0644);
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(live->write("second").ok());
  // This second writer meets the live writer's temporary file under the same name prefix as the
  // leftovers and must tell them apart.
  ASSERT_TRUE(fs::write_file_atomic(path, "first", 0644).ok());
  auto names = sorted(testing::list_dir(tmp.path()));
  ASSERT_EQ(names.size(), 3u) << "the live writer's file and the other target's stay";
  EXPECT_EQ(names[0], "config.json");
  EXPECT_TRUE(names[1].starts_with("config.json.tmp.")) << names[1];
  EXPECT_TRUE(names[2].starts_with("other.tmp.")) << names[2];
  // The live writer's file is still in place, so its later commit wins over "first".
  ASSERT_TRUE(live->commit().ok());
  EXPECT_EQ(testing::read_text(path), "second");
  ASSERT_TRUE(fs::write_file_atomic(other, "x", 0644).ok());
  EXPECT_EQ(sorted(testing::list_dir(tmp.path())), (Names{"config.json", "other"}));
}

// Both kinds of lock keep another process out, also one that opened the
// file read-only (as the sweep of abandoned temporary files does), and
// are gone with the holder's descriptor.
TEST(FileLock, HeldLocksKeepOthersOutUntilClosed) {
  TempDir tmp;
  const std::string path = tmp / "lock";
  testing::write_text(path, "");
  using Take = Result<fs::LockKind> (*)(int, const std::string&, fs::LockWait);
  // Pairs each lock function with the kind it must report, so both go through the same steps.
  const std::pair<Take, fs::LockKind> kinds[] = {{fs::lock_file, fs::LockKind::Flock},
                                                 {fs::lock_record, fs::LockKind::Record}};
  for (const auto& [take, kind] : kinds) {
    // take is copied into a capture of its own because not every compiler lets a lambda capture a
    // structured binding directly.
    auto others = [&, take = take] {
      return testing::in_child([&] {
        std::string seen;
        for (int flags : {O_RDONLY, O_RDWR}) {
          // The descriptor lives for one round only, so a lock taken read-only is gone before the
          // read-write attempt.
          fs::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
          auto r = take(fd.get(), path, fs::LockWait::DontBlock);
          // One word per attempt: "taken taken " when the file is free, the EWOULDBLOCK number
          // twice when it is held.
          seen += r.ok() ? "taken " : std::to_string(r.error().sys_errno()) + " ";
        }
        return seen;
      });
    };
    fs::Fd held(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto r = take(held.get(), path, fs::LockWait::Block);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, kind);
    const std::string busy = std::to_string(EWOULDBLOCK) + " ";
    EXPECT_EQ(others(), busy + busy);
    held.reset();
    EXPECT_EQ(others(), "taken taken ");
  }
}

// Each row gives the mode before the write, the umask during it, the mode asked for and the mode
// that must result. For example 0644 under umask 077 gives 0600 for a new file, while an existing
// 0664 stays 0664 under the same umask.
TEST(AtomicFile, ModeOfTheNewFile) {
  TempDir tmp;
  struct Case {
    const char* name;
    // Empty when no file exists before the write.
    std::optional<mode_t> existing;
    mode_t umask, given;
    fs::NewMode how;
    mode_t want;
  } cases[] = {
      {"new file: given mode less umask", std::nullopt, 022, 0644, fs::NewMode::KeepExisting, 0644},
      {"new file under a strict umask", std::nullopt, 077, 0644, fs::NewMode::KeepExisting, 0600},
      {"existing file keeps its mode", 0600, 022, 0644, fs::NewMode::KeepExisting, 0600},
      {"existing file keeps even wider modes", 0664, 077, 0644, fs::NewMode::KeepExisting, 0664},
      {"exact mode whatever was there", 0644, 000, 0600, fs::NewMode::Exactly, 0600},
      {"exact mode ignores the umask", std::nullopt, 077, 0640, fs::NewMode::Exactly, 0640},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name per case, so that no earlier case's file counts as an existing one.
    const std::string path = tmp / std::to_string(n++);
    if (c.existing) {
      testing::write_text(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    // Set only after the old file is prepared, and undone at the end of each round, so the mask
    // bears on the write alone.
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(fs::write_file_atomic(path, "new", c.given, c.how).ok()) << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define VESK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Asked in a nested #if, because a preprocessor without __has_feature could not parse the call
// even in a branch it does not need.
#define VESK_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VESK_ADDRESS_SANITIZER
// The macro ends up as 0 or 1 either way, so it is tested by value and not with #ifdef.
#define VESK_ADDRESS_SANITIZER 0
#endif

// Runs read_file in a child process that may not hang or hoard memory, so
// a hang or a runaway read shows as a failure, not a stuck or starved run.
std::string readBounded(const std::string& path) {
  // The alarm and the memory limit apply to the child alone. SIGALRM's default action kills it
  // after 3 seconds, and in_child then returns the signal's description, which matches no expected
  // text.
  return testing::in_child([&] {
    ::alarm(3);
#if !VESK_ADDRESS_SANITIZER
    // The address sanitizer's shadow memory alone is larger than any such limit.
    struct rlimit mem {512 << 20, 512 << 20};
    ::setrlimit(RLIMIT_AS, &mem);
#endif
    auto r = fs::read_file(path);
    return r ? "read " + std::to_string(r->size()) + " bytes" : r.error().message();
  });
}

TEST(ReadFile, OnlyRegularFilesOfSaneSize) {
  TempDir tmp;
  const std::string fifo = tmp / "fifo", big = tmp / "big", small = tmp / "small";
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  testing::write_text(small, "12345");
  testing::write_text(big, "");
  // Growing an empty file this way makes it 16777217 bytes long, one over the limit, without
  // writing any data.
  ASSERT_EQ(::truncate(big.c_str(), (16 << 20) + 1), 0);
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {small, "read 5 bytes"},
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {big, "read " + big + ": file is larger than 16 MiB"},
      {tmp / "dir", "read " + (tmp / "dir") + ": is a directory"},
      {tmp / "absent", "open " + (tmp / "absent") + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(readBounded(c.path), c.want);

  // Exactly 16 MiB is still accepted; together with the case above this pins the limit to the
  // byte.
  ASSERT_EQ(::truncate(big.c_str(), 16 << 20), 0);
  EXPECT_EQ(readBounded(big), "read 16777216 bytes");
}

// readlink adds no terminating zero, so the string is built from the returned length. Anything
// that is not a link makes it fail and yields a text no link here holds.
std::string linkAt(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<not a link>" : std::string(buf, static_cast<size_t>(n));
}

TEST(AtomicFile, ReplacesTheTargetOfLinks) {
  TempDir tmp;
  // Fixes the umask so that the file created through the dangling link gets 0644 whatever the
  // environment's mask is.
  ScopedUmask mask(022);
  ASSERT_EQ(::mkdir((tmp / "dotfiles").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "dotfiles/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp / "home").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((tmp / "dotfiles/sub").c_str(), (tmp / "home/subdir").c_str()), 0);
  struct Case {
    const char* name;
    std::string write;                                       // the path written
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    std::string file;                                        // the file that must get the content
    bool existing = true;
  } cases[] = {
      {"absolute link", "home/a", {{"home/a", tmp / "dotfiles/a"}}, "dotfiles/a"},
      {"relative link", "home/b", {{"home/b", "../dotfiles/b"}}, "dotfiles/b"},
      {"chain of links", "home/c",
       {{"home/c", "c2"}, {"home/c2", "../dotfiles/sub/c3"}, {"dotfiles/sub/c3", "../c"}}, "dotfiles/c"},
      // ".." is taken from where the link really is, not from the path's text
      // (which would give home/d).
      {"relative link in a linked directory", "home/subdir/d", {{"dotfiles/sub/d", "../d"}}, "dotfiles/d"},
      {"dangling link creates its target", "home/e", {{"home/e", "../dotfiles/e"}}, "dotfiles/e", false},
  };
  for (const auto& c : cases) {
    // A link may be made before its target exists. In the chain, home/c leads to home/c2, then
    // dotfiles/sub/c3, whose "../c" is dotfiles/c.
    for (const auto& [link, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), (tmp / link).c_str()), 0) << link;
    if (c.existing) {
      testing::write_text(tmp / c.file, "old");
      ASSERT_EQ(::chmod((tmp / c.file).c_str(), 0600), 0);
    }
    ASSERT_TRUE(fs::write_file_atomic(tmp / c.write, "new", 0644).ok()) << c.name;
    EXPECT_EQ(testing::read_text(tmp / c.file), "new") << c.name;
    // A rename onto the link's own path would have turned it into a regular file; each link must
    // still hold its original text.
    for (const auto& [link, to] : c.links) EXPECT_EQ(linkAt(tmp / link), to) << c.name << ": " << link;
    // An existing target keeps 0600 although 0644 was asked for; only the file created through the
    // dangling link takes the given mode.
    EXPECT_EQ(modeOf(tmp / c.file), c.existing ? 0600u : 0644u) << c.name;
  }
  // Exact listings of both directories also show that no temporary file is left beside a target or
  // a link.
  EXPECT_EQ(sorted(testing::list_dir(tmp / "dotfiles")), (Names{"a", "b", "c", "d", "e", "sub"}));
  EXPECT_EQ(sorted(testing::list_dir(tmp / "home")), (Names{"a", "b", "c", "c2", "e", "subdir"}));

  // Two links that name each other never reach a file, so resolving them must end with ELOOP and
  // not go round forever.
  ASSERT_EQ(::symlink("loop2", (tmp / "home/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (tmp / "home/loop2").c_str()), 0);
  auto st = fs::write_file_atomic(tmp / "home/loop1", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sys_errno(), ELOOP) << st.error().message();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(RemoveAll, TreeGoneLinksNotFollowed) {
  TempDir dir;
  std::string root = dir / "tree";
  ASSERT_TRUE(fs::mkdir_all(root + "/a/b", 0755).ok());
  testing::write_text(root + "/a/b/f", "x");
  testing::write_text(dir / "outside", "keep");
  ASSERT_TRUE(fs::mkdir_all(dir / "outdir", 0755).ok());
  testing::write_text(dir / "outdir/g", "keep");
  // One link to a file and one to a directory, at different depths. Removal must unlink them and
  // not descend, or outdir/g would be lost.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outdir").c_str(), (root + "/a/dirlink").c_str()), 0);

  auto st = fs::remove_all(root);
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat sb {};
  // lstat looks at the name itself and so would also notice a link left in the root's place.
  EXPECT_NE(::lstat(root.c_str(), &sb), 0);
  EXPECT_EQ(testing::read_text(dir / "outside"), "keep");
  EXPECT_EQ(testing::read_text(dir / "outdir/g"), "keep");
  EXPECT_TRUE(fs::remove_all(root).ok()) << "nothing to remove is no error";
}

}  // namespace
}  // namespace vesk
