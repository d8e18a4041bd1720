// The lines Compose prints with --progress json, one event per line.
#include <cstdint>
#include <string_view>

#include "dockercompose/progress.h"
#include "parts.h"
#include "support/json_out.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto parsed = dockercompose::parseProgressLine(line);
    if (parsed.kind != dockercompose::LineKind::Event) continue;
    // The program's own JSON lines must be JSON that reads back.
    std::string out = dockercompose::renderJSON(parsed.event);
    json::Value v;
    std::string err;
    if (!json::parse(out, v, err) || !v.is_object()) fuzz::fail("rendered event is not a JSON object: " + out);
    (void)dockercompose::renderPlain(parsed.event);
    (void)dockercompose::statusForVerb(parsed.event.text);
  }
  return 0;
}
