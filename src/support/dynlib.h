#pragma once
// A shared library opened the first time one of its symbols is needed.
// Libraries that pull in many others (libcurl, OpenSSL) are loaded this way
// so that runs which never use them do not pay for loading them.
#include <mutex>
#include <string>
#include <vector>

namespace vesk {

class DynamicLibrary {
 public:
  // Names or paths tried in order; empty entries are skipped.
  explicit DynamicLibrary(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

  // The symbol's address, or nullptr with error() saying why.
  void* symbol(const char* name);
  // Whether the library could be opened (opens it if not tried yet).
  bool available();
  const std::string& error() const { return error_; }

 private:
  void open();

  std::vector<std::string> candidates_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace vesk
