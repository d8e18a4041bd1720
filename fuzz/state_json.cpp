// state.json: decoded, written back and read again without change.
#include <cstdint>
#include <string_view>

#include "parts.h"
#include "state/state.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = state::decode(text);
  if (!st) return 0;
  auto bytes = state::encode(*st);
  if (!bytes) return 0;
  // What the program writes it must read back as it was.
  auto again = state::decode(*bytes);
  if (!again) fuzz::fail("written state does not decode: " + again.error().message());
  if (!(*again == *st)) fuzz::fail("written state decodes differently:\n" + *bytes);
  return 0;
}
