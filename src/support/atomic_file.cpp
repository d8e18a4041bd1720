#include "support/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/file_lock.h"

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

constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kTempSuffix = 6;  // mkstemp's XXXXXX

// A new temporary file for pattern, locked, and a second descriptor of it
// that keeps an flock once the first is closed. A record lock gets no
// second descriptor (closing either would drop it): the first stays open
// until the rename. On a file system without locks the file goes
// unlocked: no one can take it away there either.
Result<std::pair<Fd, Fd>> createLocked(std::string& temp, const std::string& pattern) {
  for (int attempt = 0;; ++attempt) {
    temp = pattern;
    Fd fd(::mkstemp(temp.data()));
    if (!fd.valid()) return sys_error("open", pattern, errno);
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    // A writer sweeping the directory may have taken the lock of the fresh
    // file before us, and even removed it: then it is theirs to remove, and
    // we start over.
    auto kind = lock_file(fd.get(), temp, LockWait::DontBlock);
    const bool taken = !kind && kind.error().sys_errno() == EWOULDBLOCK;
    struct stat st {};
    if (!taken && ::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) {
      if (kind && *kind == LockKind::Record) return std::pair{std::move(fd), Fd()};
      Fd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!lock.valid()) {
        int err = errno;
        ::unlink(temp.c_str());
        return sys_error("dup", temp, err);
      }
      return std::pair{std::move(fd), std::move(lock)};
    }
    if (attempt == 100) return sys_error("lock", temp, EWOULDBLOCK);
  }
}

// Removes the temporary files of base in dir whose lock is free: their
// writers died before renaming them. Best effort; failures change nothing.
void removeAbandoned(const std::string& dir, const std::string& base) {
  const std::string prefix = base + std::string(kTempInfix);
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() == prefix.size() + kTempSuffix && name.starts_with(prefix)) found.emplace_back(name);
  }
  for (const auto& name : found) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || !lock_file(fd.get(), path, LockWait::DontBlock)) continue;
    // Still the file we locked, not one made since under the same name.
    struct stat held {}, there {};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &there) != 0) continue;
    if (!S_ISREG(there.st_mode) || held.st_dev != there.st_dev || held.st_ino != there.st_ino) continue;
    ::unlink(path.c_str());
  }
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
  const std::string pattern = (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + base +
                              std::string(kTempInfix) + std::string(kTempSuffix, 'X');
  std::string temp;
  auto fds = createLocked(temp, pattern);
  if (!fds) return fds.error();
  AtomicFile file(std::move(target), std::move(temp), std::move(fds->first), std::move(fds->second));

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
    : target_((other.joinFlusher(), std::move(other.target_))),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)),
      lock_(std::move(other.lock_)),
      committed_(other.committed_),
      flush_errno_(other.flush_errno_),
      unflushed_(other.unflushed_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    other.joinFlusher();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, std::string());
    fd_ = std::move(other.fd_);
    lock_ = std::move(other.lock_);
    committed_ = other.committed_;
    flush_errno_ = other.flush_errno_;
    unflushed_ = other.unflushed_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::joinFlusher() {
  if (flusher_.joinable()) flusher_.join();
}

void AtomicFile::discard() {
  joinFlusher();
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  lock_.reset();
  temp_.clear();
}

Status AtomicFile::write(std::string_view data) {
  if (!fd_.valid()) return Error("write " + temp_ + ": file already closed", EBADF);
  VESK_TRY(write_all(fd_.get(), temp_, data));
  constexpr size_t kFlushEvery = 32 << 20;
  unflushed_ += data.size();
  if (unflushed_ >= kFlushEvery) {
    // One flush at a time: a disk slower than the writer slows the writer.
    joinFlusher();
    unflushed_ = 0;
    flusher_ = std::thread([fd = fd_.get(), &err = flush_errno_] {
      // An error seen here would not be seen again by the final sync.
      if (::fsync(fd) != 0 && err == 0) err = errno;
    });
  }
  return {};
}

Status AtomicFile::sync() {
  joinFlusher();
  if (flush_errno_ != 0) return sys_error("sync", temp_, flush_errno_);
  if (!fd_.valid()) return {};
  if (full_sync(fd_.get()) != 0) return sys_error("sync", temp_, errno);
  // Without a second descriptor the lock is a record lock, which closing
  // this one would drop: it stays open, as the lock's, until the rename.
  if (!lock_.valid()) {
    lock_ = std::move(fd_);
    return {};
  }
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
  lock_.reset();
  auto [dir, base] = splitRaw(target_);
  removeAbandoned(dir.empty() ? "." : dir, base);
  return fsync_dir(dir.empty() ? "." : dir);
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode, NewMode how) {
  VESK_TRY_ASSIGN(AtomicFile file, AtomicFile::create(path, mode, how));
  VESK_TRY(file.write(data));
  return file.commit();
}

}  // namespace vesk::fs
