/*
 * Converts between instants and RFC 3339 text with its own calendar arithmetic, so the local time
 * zone plays no part. Formatting splits the seconds into a day count and a second of the day, then
 * turns the days into a date; parsing checks the fields from left to right, turns the date into
 * days and subtracts the zone offset. Both directions count years from March, which puts the leap
 * day at the end of a year.
 */
#include "support/timefmt.h"

#include <cstdio>
#include <ctime>

#include "support/quote.h"

namespace vesk {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before. 1970-01-01 becomes year 1969 with era 4, yoe
  // 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460 is the leap day that ends the fourth
  // year: 1459 / 365 is 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 is March, 9 December, 10 January.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kMinUnix = -62167219200;
constexpr int64_t kMaxUnix = 253402300799;

// Rounds down, so one second before 1970 is day -1 at second 86399, not day 0 at a negative
// second.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(Time t, bool with_fraction) {
  int64_t days = floor_div(t.unix_seconds, 86400);
  int64_t secs = t.unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  // nanos is not zero here, so trimming leaves at least one digit: 123456000 becomes ".123456".
  if (with_fraction && t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Text that is too short fails here, so callers may ask past its end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time now_utc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string format_rfc3339_nano(Time t) { return format(t, true); }
std::string format_rfc3339(Time t) { return format(t, false); }

Result<Time> parse_rfc3339(std::string_view s) {
  auto bad = [&](const char* what) {
    return Error("parsing time " + quote(s) + ": " + what);
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index, s[4].
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad("not in RFC 3339 format");
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes mdays, whose February has 29 days; the last test
  // refuses the 29th outside leap years.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap))
    return bad("day out of range");
  if (h > 23 || mi > 59 || se > 59) return bad("time out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // scale reaches 0 after nine digits; further ones are accepted but cut off, not rounded.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("missing fractional digits");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad("bad zone offset");
    // 12:00+02:00 gives 7200, which is subtracted below to make 10:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing zone offset");
  }
  if (pos != s.size()) return bad("extra text");
  int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  Time t{days * 86400 + h * 3600 + mi * 60 + se - offset, nanos};
  // Times are written in UTC with four-digit years; an offset can push a
  // time out of them, and it could not be read back once written.
  if (t.unix_seconds < kMinUnix || t.unix_seconds > kMaxUnix) return bad("year outside 0000-9999 in UTC");
  return t;
}

}  // namespace vesk
