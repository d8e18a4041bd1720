// vesk.yml at the root of a checkout.
#include <cstdint>
#include <string>

#include "projects/identity.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)projects::decodeVeskYAML(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
