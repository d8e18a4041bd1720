// A project's env file, as its containers get it.
#include <cstdint>
#include <string_view>

#include "parts.h"
#include "projects/env.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto values = projects::parseEnvFile(text, "env");
  if (!values) return 0;
  for (const auto& [key, value] : *values) {
    // Keys end at the first '=', and no value keeps a line break.
    if (key.find('=') != std::string::npos || key.find('\n') != std::string::npos ||
        value.find('\n') != std::string::npos)
      fuzz::fail("entry spans lines or splits wrongly: " + key);
  }
  (void)projects::databaseURLInsideDB(std::string(text));
  return 0;
}
