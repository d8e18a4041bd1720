#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

namespace vesk::fs {
namespace {

// Like the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// path split at its last slash without lexical cleaning, which could
// disagree with the file system once links are involved. The directory is
// "" for a bare name and "/" for a file at the root.
std::pair<std::string, std::string> splitRaw(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return sys_error("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> physicalDir(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(d.c_str(), nullptr), &std::free);
  if (!real) return sys_error("realpath", d, errno);
  return std::string(real.get());
}

// Reading the umask means setting it; the program writes files from one
// thread, so putting it straight back is safe.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

Result<std::string> resolve_links(const std::string& path) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // A dangling link: the file is created where it points.
      if (errno == ENOENT) return p;
      return sys_error("lstat", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinks) return sys_error("resolve", path, ELOOP);
    auto link = readLink(p);
    if (!link) return link.error();
    if (!link->empty() && link->front() == '/') {
      p = std::move(*link);
      continue;
    }
    auto dir = physicalDir(splitRaw(p).first);
    if (!dir) return dir.error();
    p = (*dir == "/" ? "" : *dir) + "/" + *link;
  }
}

Result<AtomicFile> AtomicFile::create(const std::string& path, mode_t mode, NewMode how) {
  auto resolved = resolve_links(path);
  if (!resolved) return resolved.error();
  std::string target = std::move(*resolved);
  auto [dir, base] = splitRaw(target);
  const std::string pattern = (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + base + ".tmp.XXXXXX";
  std::string temp = pattern;
  Fd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return sys_error("open", pattern, errno);
  AtomicFile file(std::move(target), std::move(temp), std::move(fd));
  ::fcntl(file.fd_.get(), F_SETFD, FD_CLOEXEC);

  mode_t want = mode & ~currentUmask();
  struct stat st {};
  if (how == NewMode::Exactly) {
    want = mode;
  } else if (::stat(file.target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    want = st.st_mode & 07777;
    // Keep the owner too where we may (a file of another user, edited as root).
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
      (void)::fchown(file.fd_.get(), st.st_uid, st.st_gid);
  }
  if (::fchmod(file.fd_.get(), want) != 0) return sys_error("chmod", file.temp_, errno);
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)),
      committed_(other.committed_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, std::string());
    fd_ = std::move(other.fd_);
    committed_ = other.committed_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status AtomicFile::write(std::string_view data) {
  if (!fd_.valid()) return Error("write " + temp_ + ": file already closed", EBADF);
  return write_all(fd_.get(), temp_, data);
}

Status AtomicFile::sync() {
  if (!fd_.valid()) return {};
  if (::fsync(fd_.get()) != 0) return sys_error("sync", temp_, errno);
  if (::close(fd_.release()) != 0) return sys_error("close", temp_, errno);
  return {};
}

Status AtomicFile::commit() {
  if (committed_) return {};
  VESK_TRY(sync());
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    return Error("rename " + temp_ + " " + target_ + ": " + errno_text(err), err);
  }
  committed_ = true;
  auto dir = splitRaw(target_).first;
  return fsync_dir(dir.empty() ? "." : dir);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode, NewMode how) {
  VESK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(path, mode, how));
  VESK_TRY(file.write(data));
  return file.commit();
}

}  // namespace vesk::fs
