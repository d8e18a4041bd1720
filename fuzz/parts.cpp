/*
 * Reports a failed property on stderr, then aborts the process.
 */
#include "parts.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::fuzz {

void fail(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace vesk::fuzz
