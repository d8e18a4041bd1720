#include "projects/files.h"

#include <sys/stat.h>

#include "support/atomic_file.h"

namespace vesk::projects {

bool fileExists(const std::string& path) { return fs::stat_path(path).ok(); }

Status writeGeneratedFile(const std::string& path, std::string_view data, mode_t mode) {
  // Generated files carry credentials or must stay world-readable: their
  // mode is fixed, whatever the replaced file had.
  VESK_TRY_WRAP(fs::write_file_atomic(path, data, mode, fs::NewMode::Exactly), "writing " + path);
  return {};
}

}  // namespace vesk::projects
