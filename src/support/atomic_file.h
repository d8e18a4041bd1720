#pragma once
// Replacing a file whole. The new content goes to a temporary file with a
// unique name beside the target, which is flushed and renamed over it, so
// readers, concurrent writers and a crash see the old file or the new one,
// never a mix. Every file the program writes goes through here.
//
// A writer holds an flock on its temporary file until the rename, so the
// files of writers that died (the kernel drops their locks) can be told
// from those of writers still at work: each commit removes the former
// that were left beside its target.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

#include "support/error.h"
#include "support/fs.h"

namespace vesk::fs {

// Which mode the new file gets. KeepExisting: the replaced file's mode, or
// for a new file the given mode less the umask, as open(2) would create it.
// Exactly: the given mode always (files holding credentials).
enum class NewMode { KeepExisting, Exactly };

class AtomicFile {
 public:
  // Starts replacing path. A symbolic link at path is followed to its final
  // target, which is replaced in its own directory, so the link survives.
  static Result<AtomicFile> create(const std::string& path, mode_t mode, NewMode how = NewMode::KeepExisting);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~AtomicFile();

  // A large file is written out to disk on a second thread as it grows,
  // so that the sync before the rename has little left to wait for.
  Status write(std::string_view data);
  // Flushes the data to disk and closes the temporary file.
  Status sync();
  // Syncs if not done yet, renames over the target, removes what killed
  // writers of the target left, then flushes the directory so the rename
  // itself survives a power cut.
  Status commit();
  // True once the rename has happened, even if flushing the directory failed.
  bool committed() const { return committed_; }

 private:
  AtomicFile(std::string target, std::string temp, Fd fd, Fd lock)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  void discard();
  void joinFlusher();

  std::string target_;
  std::string temp_;
  Fd fd_;
  Fd lock_;  // the same open file as fd_, kept (with its flock) until the rename
  bool committed_ = false;
  std::thread flusher_;
  int flush_errno_ = 0;  // the first failure of a flush on flusher_
  size_t unflushed_ = 0;
};

// The whole replacement in one call: create, write, commit.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode,
                         NewMode how = NewMode::KeepExisting);

// Follows symbolic links at the end of path until it names something that
// is not a link (or does not exist); relative link targets are taken from
// the link's own physical directory. A path that is no link comes back as is.
Result<std::string> resolve_links(const std::string& path);

}  // namespace vesk::fs
