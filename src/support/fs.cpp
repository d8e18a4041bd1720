/*
 * Wraps POSIX file calls so that failures come back as error values carrying errno, and works out
 * paths by spelling. The path helpers build on clean, which resolves "." and ".." without looking
 * at the disk. Where spelling is not enough, as in same_path and dir_contains, device and inode
 * numbers decide. Reading and directory syncing hold their descriptor in an Fd, so early returns
 * close it. Creating and removing trees recurse, upwards to the parents and downwards to the
 * entries respectively.
 */
#include "support/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "support/file_lock.h"

namespace vesk::fs {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Releasing other first leaves one owner of the descriptor; reset then closes the one held here.
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Keeps a stack of parts, and since links are not consulted, "link/.." becomes "." wherever link
// points.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels the part before it, unless that is itself a kept "..". With nothing to
      // cancel it is kept in a relative path and dropped at the root: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string join(std::string_view a, std::string_view b) {
  // Empty sides are handled apart, since putting a slash after an empty a would make a relative b
  // absolute. An absolute b does not replace a: "/a" and "/b" give "/a/b".
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return clean(s);
}

std::string dir_name(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the slice so that "/a" gives "/" and not an empty path, which clean would
  // turn into ".".
  return clean(path.substr(0, slash + 1));
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::string> working_dir() {
  struct stat dot {}, pwd {};
  const char* env = std::getenv("PWD");
  if (env != nullptr && env[0] == '/' && ::stat(".", &dot) == 0 && ::stat(env, &pwd) == 0 && sameFile(dot, pwd))
    return clean(env);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too short, so it doubles, from 4096 to 8192 and on.
    if (errno != ERANGE) return sys_error("getwd", "", errno);
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

Result<std::string> absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return clean(path);
  VESK_TRY_ASSIGN(std::string wd, working_dir());
  return join(wd, path);
}

bool same_path(const std::string& a, const std::string& b) {
  if (clean(a) == clean(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sameFile(sa, sb);
}

bool dir_contains(const std::string& dir, const std::string& target) {
  std::string d = clean(dir), t = clean(target);
  if (d.empty() || t.empty() || d.front() != '/' || t.front() != '/') return false;
  // The slash test keeps "/a/bc" from counting as inside "/a/b". The root is a case of its own
  // because its spelling already ends in the slash.
  if (t == d || d == "/" || (t.starts_with(d) && t[d.size()] == '/')) return true;
  struct stat want {};
  if (::stat(d.c_str(), &want) != 0 || !S_ISDIR(want.st_mode)) return false;
  // Up from target, one lexical parent at a time, as far as the root.
  for (std::string at = t;;) {
    struct stat here {};
    // A path that cannot be examined, such as a target not created yet, is passed over and its
    // parent tried next.
    if (::stat(at.c_str(), &here) == 0 && sameFile(here, want)) return true;
    // The loop gets here at the latest because t is absolute and dir_name drops one part a round.
    if (at == "/") return false;
    at = dir_name(at);
  }
}

Result<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sys_error("stat", path, errno);
  return st;
}

Result<Kind> kind_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return sys_error("stat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

Result<std::string> read_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; then
  // only a regular file is read, so a device cannot feed us without end.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return sys_error("open", path, errno);
  struct stat st {};
  // Asking the open descriptor, not the path, makes the checks apply to the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return sys_error("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return sys_error("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  const Error tooLarge("read " + path + ": file is larger than 16 MiB", EFBIG);
  // The limit is 16 << 20, or 16777216 bytes, and a file of exactly that size is accepted.
  if (static_cast<uint64_t>(st.st_size) > kMaxReadSize) return tooLarge;
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxReadSize) return tooLarge;  // grew while we read
  }
  return out;
}

Status write_all(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error("write", path, errno);
    }
    // A short write leaves the rest for the next round; empty data succeeds without a call to
    // write.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status fsync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sys_error("open", dir, errno);
  // Some file systems refuse fsync on directories; the rename is done anyway.
  if (full_sync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
    return sys_error("sync", dir, errno);
  return {};
}

Status mkdir_all(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + path + ": not a directory", ENOTDIR);
  }
  std::string parent = dir_name(path);
  // Parents are made first; the recursion ends at an existing directory, or where the parent is
  // ".", "/" or the path itself.
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = mkdir_all(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made the directory since the first stat. A trailing slash leads
    // here too: for "a/b/" the parent "a/b" is made first, so mkdir reports EEXIST.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sys_error("mkdir", path, err);
  }
  return {};
}

Status remove_all(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return sys_error("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT means something else removed the entry after the lstat, which is the result wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys_error("remove", path, errno);
    return {};
  }
  // Names are gathered and the directory closed before anything is removed, so removals do not
  // disturb the listing and deep recursion does not pile up open descriptors.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return sys_error("open", path, errno);
    // readdir returns null both at the end and on failure; errno, cleared beforehand, tells them
    // apart.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return sys_error("read", path, err);
  }
  // The first failure stops the removal, with earlier entries already gone and later ones still
  // there.
  for (const auto& name : names) VESK_TRY(remove_all(path + "/" + name));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sys_error("remove", path, errno);
  return {};
}

}  // namespace vesk::fs
