// Reading the service's Retry-After: seconds or an HTTP date, bounded to an hour.
#include "api/retry_after.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brunq::api {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, SecondsOrAnHttpDateBoundedToAnHour) {
  // 2026-10-21 07:28:00 UTC, and half a second later.
  const base::SystemTime now = std::chrono::sys_days{std::chrono::year{2026} / 10 / 21} + 7h + 28min;
  struct Case {
    const char* value;
    base::SystemTime now;
    std::optional<std::chrono::seconds> wait;
  };
  const std::vector<Case> cases = {
      {"120", now, 120s},
      {" 0 ", now, 0s},
      {"3601", now, 3600s},
      {"99999999999999999999999", now, 3600s},
      {"Wed, 21 Oct 2026 07:30:00 GMT", now, 120s},
      {"Wed, 21 Oct 2026 07:30:00 GMT", now + 500ms, 120s},  // rounded up: never shorter than asked
      {"Wednesday, 21-Oct-26 07:30:00 GMT", now, 120s},
      {"Wed Oct 21 07:30:00 2026", now, 120s},
      {"Wed, 21 Oct 2026 09:28:01 GMT", now, 3600s},
      {"Wed, 21 Oct 2026 07:00:00 GMT", now, 0s},
      {"-5", now, std::nullopt},
      {"1.5", now, std::nullopt},
      {"soon", now, std::nullopt},
      {"", now, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_delay(c.value, c.now), c.wait) << c.value;
}

}  // namespace
}  // namespace brunq::api
