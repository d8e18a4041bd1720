/*
 * Tries the candidate names once per object, under call_once, and looks symbols up in the first
 * library that loads.
 */
#include "support/dynlib.h"

#include <dlfcn.h>

namespace vesk {

void DynamicLibrary::open() {
  std::string why;
  for (const auto& name : candidates_) {
    if (name.empty()) continue;
    if ((handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))) return;
    // The first failure's text is kept, so a later candidate's failure does not replace it.
    if (const char* e = ::dlerror(); e && why.empty()) why = e;
  }
  error_ = why.empty() ? "no library to load" : why;
}

bool DynamicLibrary::available() {
  std::call_once(once_, [this] { open(); });
  return handle_ != nullptr;
}

void* DynamicLibrary::symbol(const char* name) {
  if (!available()) return nullptr;
  void* sym = ::dlsym(handle_, name);
  if (!sym && error_.empty()) error_ = std::string("symbol ") + name + " not found";
  return sym;
}

}  // namespace vesk
