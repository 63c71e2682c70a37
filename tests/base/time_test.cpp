/*
 * Checks the RFC 3339 formatter and parser against fixed strings and against each other. Output is
 * in UTC with three fraction digits and a Z, while input may carry an offset or a fraction of
 * another length. Text that gives no representable time yields an empty result instead of a time.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace brunq::base {
namespace {

using namespace std::chrono;

TEST(Rfc3339, FormatsUtcWithMillisecondsAndZ) {
  // The extra 999us shows that digits below a millisecond are cut, not rounded: 678.999 ms prints
  // as .678.
  SystemTime t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 678ms + 999us;
  EXPECT_EQ(format_rfc3339(t), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(format_rfc3339(sys_days{1970y / 1 / 1}), "1970-01-01T00:00:00.000Z");
}

TEST(Rfc3339, RoundTrips) {
  for (auto text : {"2026-12-13T07:30:43.123Z", "2000-02-29T23:59:59.999Z", "1999-12-31T00:00:00.000Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t), text);
  }
}

TEST(Rfc3339, ParsesOffsetsAndFractions) {
  // The offset is taken off to reach UTC: 05:04:05 at +02:00 is 03:04:05Z.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-02T05:04:05+02:00")), "2026-01-02T03:04:05.000Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-02T03:04:05.5Z")), "2026-01-02T03:04:05.500Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-02T03:04:05.123456789Z")), "2026-01-02T03:04:05.123Z");
}

TEST(Rfc3339, RejectsMalformedText) {
  // 2026-02-30 has the right shape but names no real day, and +0200 fails for want of the colon.
  for (auto text : {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
                    "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk", "2026-01-02T03:04:05+0200"})
    EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// The clock holds 1678 to 2262 in nanoseconds: a time outside would wrap to another century.
TEST(Rfc3339, ATimeTheClockCannotHoldIsNone) {
  for (auto text : {"2300-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1600-01-01T00:00:00Z", "0000-01-01T00:00:00Z"})
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  for (auto text : {"2262-01-01T00:00:00.000Z", "1678-12-31T00:00:00.000Z", "1970-01-01T00:00:00.000Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t), text);
  }
}

}  // namespace
}  // namespace brunq::base
