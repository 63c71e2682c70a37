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

}  // namespace
}  // namespace brunq::api
