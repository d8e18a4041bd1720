#pragma once
// Flushing files to stable storage and locking whole files, portably.
#include <string>

#include "support/error.h"

namespace vesk::fs {

// Flushes fd's data to stable storage. Where the system has F_FULLFSYNC
// (macOS, whose fsync leaves the data in the drive's cache) that is used,
// with fsync as the fallback where the file system refuses it.
int full_sync(int fd);

// Exclusive locks on a whole open file. flock is preferred: its lock
// belongs to the open file, so it survives closing other descriptors of the
// same file and conflicts with other opens in this process. Network file
// systems may lack it (ENOTSUP, EOPNOTSUPP); there a POSIX record lock
// stands in, which is released when the process closes ANY descriptor of
// that file, so its holder must keep exactly one open until it unlocks.
enum class LockWait { Block, DontBlock };
enum class LockKind { Flock, Record };
// The kind taken. A lock held elsewhere fails with EWOULDBLOCK under
// DontBlock. A descriptor opened read-only gets a shared record lock,
// which still conflicts with another's exclusive one.
Result<LockKind> lock_file(int fd, const std::string& path, LockWait wait);
// The record-lock path alone (what lock_file falls back to).
Result<LockKind> lock_record(int fd, const std::string& path, LockWait wait);

}  // namespace vesk::fs
