// config.json as the user or another tool may have left it, and the same
// bytes as a domain typed on the command line.
#include <cstdint>
#include <string>

#include "config/config.h"
#include "parts.h"

using namespace vesk;

namespace {

// A normal domain stays as it is, so every name derived from it is stable.
void checkNormal(const config::Config& cfg) {
  config::Config again = cfg;
  if (!again.Normalize() || again.RootDomain != cfg.RootDomain)
    fuzz::fail("normalising twice changed " + cfg.RootDomain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = config::Decode(text)) checkNormal(*cfg);
  config::Config typed;
  typed.RootDomain = text;
  if (typed.Normalize()) checkNormal(typed);
  return 0;
}
