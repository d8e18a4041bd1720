#include "projects/files.h"

#include <sys/stat.h>

#include "support/atomic_file.h"
#include "support/fs.h"

namespace vesk::projects {

bool fileExists(const std::string& path) { return fs::stat_path(path).ok(); }

Status writeGeneratedFile(const std::string& path, std::string_view data, mode_t mode) {
  VESK_TRY_WRAP(fs::write_file_atomic(path, data, mode, fs::NewMode::Exactly), "writing " + path);
  if (::chmod(path.c_str(), mode) != 0) return sys_error("chmod", path, errno).wrap("setting permissions on " + path);
  return {};
}

}  // namespace vesk::projects
