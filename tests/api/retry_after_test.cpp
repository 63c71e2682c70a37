#include "api/retry_after.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace brunq::api {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrAnHttpDateBoundedToAnHour) {
  const auto now = *base::parse_rfc3339("2026-03-01T10:00:00.250Z");
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  const Case cases[] = {
      {"120", 120s},
      {" 0 ", 0s},
      {"3600", 3600s},
      {"7200", 3600s},
      {"99999999999999999999999", 3600s},
      {"Sun, 01 Mar 2026 10:02:00 GMT", 120s},  // the quarter second already gone still waits the whole of it
      {"Sunday, 01-Mar-26 10:00:30 GMT", 30s},
      {"Sun Mar  1 10:00:30 2026", 30s},
      {"Sun, 01 Mar 2026 09:00:00 GMT", 0s},  // already past
      {"Mon, 02 Mar 2026 10:00:00 GMT", 3600s},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"2026-03-01T10:02:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value, now), c.wait) << c.value;
}

// A date is read only where the system clock can hold it: 1678 to 2262 in nanoseconds. Beyond, it would wrap to
// another century.
TEST(HttpDate, ADateTheClockCannotHoldIsNone) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* value;
    std::optional<std::int64_t> seconds;  // since 1970
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
      {"Mon, 01 Jan 1900 00:00:00 GMT", -2208988800},
      {"Fri, 11 Apr 2262 00:00:00 GMT", 9223286400},
      {"Sat, 01 Jan 2300 00:00:00 GMT", std::nullopt},
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::nullopt},
      {"Sat, 01 Jan 1600 00:00:00 GMT", std::nullopt},
      {"Sat, 01 Jan 1678 00:00:00 GMT", -9214560000},
      {"Tue, 21 Sep 1677 00:00:00 GMT", std::nullopt},
      {"not a date", std::nullopt},
      {"1772359200", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto at = parse_http_date(c.value);
    ASSERT_EQ(at.has_value(), c.seconds.has_value());
    if (at) {
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count(), *c.seconds);
    }
  }
  // A wait until a date too far to hold is none either, not one of another century.
  EXPECT_EQ(parse_retry_after("Sat, 01 Jan 2300 00:00:00 GMT", Clock::now()), std::nullopt);
}

}  // namespace
}  // namespace brunq::api
