#pragma once
// Files, directories and paths: thin wrappers over POSIX calls whose
// errors read "<op> <path>: <reason>".
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.h"

namespace vesk::fs {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Lexical path operations on '/'-separated paths.
std::string clean(std::string_view path);
std::string join(std::string_view a, std::string_view b);
std::string dir_name(std::string_view path);
// The working directory as the user spelled it: $PWD when it is absolute
// and names the same directory as ".", else getcwd's (link-free) path.
Result<std::string> working_dir();
// Joined with working_dir() when relative, then cleaned.
Result<std::string> absolute(std::string_view path);

// Whether dir, an existing directory, is target or one of its ancestors:
// by spelling first, else by the directories themselves (device and
// inode), so that a link, another spelling of a link target or a case
// variant on a case-folding file system still names the same place.
// Both are cleaned lexically first; a missing dir contains only what
// lies under its spelling.
bool dir_contains(const std::string& dir, const std::string& target);
// Whether a and b spell the same path once cleaned, or both exist and are
// the same file (device and inode).
bool same_path(const std::string& a, const std::string& b);

enum class Kind { Missing, File, Directory, Other };
// The kind of what is at path (following links); Missing only for ENOENT
// and ENOTDIR, other failures are errors ("stat <path>: ...").
Result<Kind> kind_of(const std::string& path);
// Metadata query; errors keep their errno so callers can test is_not_exist().
Result<struct stat> stat_path(const std::string& path);

// The whole content of a regular file of at most kMaxReadSize bytes; a
// FIFO, device or directory is refused without blocking.
inline constexpr uint64_t kMaxReadSize = 16 << 20;
Result<std::string> read_file(const std::string& path);
// Writes all of data to fd, retrying short writes; errors name path.
Status write_all(int fd, const std::string& path, std::string_view data);
// Creates path and its missing parents with mode (like mkdir -p).
Status mkdir_all(const std::string& path, mode_t mode);
// Removes path and, for a directory, everything in it (like rm -rf); links
// are removed themselves, never followed. A missing path is no error.
Status remove_all(const std::string& path);
Status fsync_dir(const std::string& dir);

}  // namespace vesk::fs
