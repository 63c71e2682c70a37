/*
 * Converts between system clock instants and RFC 3339 text. Parsing goes from left to right: date
 * and time fields at fixed positions, an optional fraction, then a required zone, with nothing
 * allowed after it. The instant is built in whole seconds first, so its range is checked before
 * the fraction is added in nanoseconds.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace brunq::base {

namespace {

using namespace std::chrono;

// Reads exactly len digits. They are checked first because from_chars alone would take "-5" as a
// number and stop quietly after the 1 of "1x".
bool read_int(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (size_t i = pos; i < pos + len; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return r.ec == std::errc{};
}

}  // namespace

std::string format_rfc3339(SystemTime t) {
  auto ms_total = time_point_cast<milliseconds>(t);
  // Rounding down keeps the time of day non-negative before 1970: -1 ms falls on the day before
  // the epoch, at 23:59:59.999.
  auto days = floor<std::chrono::days>(ms_total);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> tod{ms_total - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     tod.subseconds().count());
}

std::string now_rfc3339() { return format_rfc3339(system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest valid text is 19 characters of date and time plus "Z". This also keeps the fixed
  // indices below within bounds.
  if (s.size() < 20) return std::nullopt;
  if (!read_int(s, 0, 4, y) || s[4] != '-' || !read_int(s, 5, 2, mo) || s[7] != '-' ||
      !read_int(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_int(s, 11, 2, h) ||
      s[13] != ':' || !read_int(s, 14, 2, mi) || s[16] != ':' || !read_int(s, 17, 2, sec))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as 30 February. Second 60 is let through for leap seconds and rolls
  // over in the sum: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long value = 0;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are consumed but dropped, so value cannot overflow. Shorter
      // fractions are padded below: ".5" becomes 500000000 ns.
      if (digits < 9) {
        value = value * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (digits < 9) {
      value *= 10;
      ++digits;
    }
    frac = nanoseconds{value};
  }
  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_int(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_int(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = hours{oh} + minutes{om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Local time minus its offset gives UTC: 10:00+02:00 becomes 08:00.
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  // The system clock counts nanoseconds in 64 bits (1678 to 2262): a time beyond would overflow it.
  if (tp <= floor<seconds>(sys_time<system_clock::duration>::min()) ||
      tp >= floor<seconds>(sys_time<system_clock::duration>::max()))
    return std::nullopt;
  return time_point_cast<system_clock::duration>(tp + frac);
}

}  // namespace brunq::base
