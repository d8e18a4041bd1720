#pragma once
// OpenSSL's libcrypto, opened the first time a function of it is needed
// (for crypto.h's implementation only).
#include <string>

#include "support/dynlib.h"
#include "support/error.h"

namespace vesk::crypto::detail {

DynamicLibrary& libcrypto();

// The address of a libcrypto function, typed.
template <class F>
Result<F> fn(const char* name) {
  void* sym = libcrypto().symbol(name);
  if (!sym) return Error("loading libcrypto: " + libcrypto().error());
  return reinterpret_cast<F>(sym);
}

}  // namespace vesk::crypto::detail
