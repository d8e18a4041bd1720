#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness/fixtures.h"
#include "support/atomic_file.h"
#include "support/fs.h"

namespace vesk {
namespace {

using testing::TempDir;
using Names = std::vector<std::string>;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Names sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Restores the umask at scope exit.
struct ScopedUmask {
  explicit ScopedUmask(mode_t m) : old(::umask(m)) {}
  ~ScopedUmask() { ::umask(old); }
  mode_t old;
};

TEST(AtomicFile, ReplacesOnlyOnCommit) {
  TempDir tmp;
  const std::string path = tmp / "f";
  testing::write_text(path, "old");
  {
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
  ASSERT_TRUE(fs::write_file_atomic(path, "new", 0644).ok());
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, before), 3u);
  EXPECT_STREQ(buf, "old");
  std::fclose(before);
  EXPECT_EQ(testing::read_text(path), "new");
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"f"});
}

TEST(AtomicFile, FailedCommitLeavesNoTemporaryFile) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  auto st = fs::write_file_atomic(tmp / "dir", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sys_errno(), EISDIR) << st.error().message();
  EXPECT_EQ(testing::list_dir(tmp.path()), Names{"dir"});

  auto missing = fs::write_file_atomic(tmp / "absent/f", "x", 0644);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "absent/f.tmp.XXXXXX") + ": no such file or directory");
}

TEST(AtomicFile, ModeOfTheNewFile) {
  TempDir tmp;
  struct Case {
    const char* name;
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
    const std::string path = tmp / std::to_string(n++);
    if (c.existing) {
      testing::write_text(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    ScopedUmask mask(c.umask);
    ASSERT_TRUE(fs::write_file_atomic(path, "new", c.given, c.how).ok()) << c.name;
    EXPECT_EQ(modeOf(path), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vesk
