#pragma once
// Splits one fuzzer input into the several texts a target needs: parts are
// separated by a line holding only "@@", so seeds stay readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fuzz {

inline constexpr std::string_view kSeparator = "\n@@\n";

// Exactly n parts; missing ones are empty, the last takes the rest.
inline std::vector<std::string> parts(const uint8_t* data, size_t size, size_t n) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + kSeparator.size());
  }
  out.emplace_back(rest);
  out.resize(n);
  return out;
}

// Crashes the fuzzer with a message: a property of the code under test failed.
[[noreturn]] void fail(const std::string& what);

}  // namespace vesk::fuzz
