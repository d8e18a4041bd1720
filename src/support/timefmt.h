#pragma once
// Instants and their RFC 3339 text.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vesk {

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;

  friend bool operator==(const Time&, const Time&) = default;
};

Time now_utc();

// UTC, fractional seconds with trailing zeros dropped (none when zero):
// 2030-01-02T03:04:05.123456Z
std::string format_rfc3339_nano(Time t);
// UTC, whole seconds: 2030-01-02T03:04:05Z
std::string format_rfc3339(Time t);
// Accepts any RFC 3339 time with any offset.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace vesk
