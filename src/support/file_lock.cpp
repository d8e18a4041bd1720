/*
 * Flushes descriptors and takes whole-file locks, trying flock first and passing the same
 * descriptor and wait mode to fcntl when the file system has no flock. Both lock loops start again
 * when a signal interrupts them.
 */
#include "support/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::fs {

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

namespace {

bool no_flock(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

Result<LockKind> lock_record(int fd, const std::string& path, LockWait wait) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return sys_error("lock", path, errno);
  struct flock fl {};
  // A write lock needs a descriptor open for writing, so a read-only one asks for a read lock.
  fl.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however it grows
  const int cmd = wait == LockWait::Block ? F_SETLKW : F_SETLK;
  while (::fcntl(fd, cmd, &fl) != 0) {
    if (errno == EINTR) continue;
    // Held elsewhere reads EACCES or EAGAIN depending on the system.
    int err = (errno == EACCES || errno == EAGAIN) ? EWOULDBLOCK : errno;
    // Mapping both codes to EWOULDBLOCK lets callers test for a held lock in one way, whichever
    // kind was tried.
    return sys_error("lock", path, err);
  }
  return LockKind::Record;
}

Result<LockKind> lock_file(int fd, const std::string& path, LockWait wait) {
  const int op = LOCK_EX | (wait == LockWait::DontBlock ? LOCK_NB : 0);
  while (::flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    if (no_flock(errno)) return lock_record(fd, path, wait);
    return sys_error("flock", path, errno);
  }
  return LockKind::Flock;
}

}  // namespace vesk::fs
