// Screen capture on private X servers of depth 24 and 16, with a known pattern painted on the root window.
#include <gtest/gtest.h>

#include "native/linux/x11_screen_capture.h"
#include "native/png_encoder.h"
#include "support/png_rgb.h"
#include "support/x_client.h"
#include "support/xvfb.h"

namespace brunq::native {
namespace {

using test::XClient;
using test::XvfbServer;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// The pattern, as 8-bit channels that both depths can show exactly (multiples of 8 and 4 in 5-6-5 terms are
// not needed: the expected colour is computed from what the depth keeps).
Rgb pattern(int x, int y) {
  return {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>((x + y) * 2)};
}

// The pattern as the server stores it at `depth` (24: x8r8g8b8; 16: r5g6b5), little-endian.
std::vector<std::uint8_t> pattern_image(int depth) {
  std::vector<std::uint8_t> out;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const Rgb c = pattern(x, y);
      if (depth == 24) {
        out.insert(out.end(), {c.b, c.g, c.r, 0});
      } else {
        const std::uint16_t v = static_cast<std::uint16_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
        out.push_back(static_cast<std::uint8_t>(v & 0xff));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
  return out;
}

// The colour a capture should give for the pattern at `depth`: 16-bit channels widened back to 8 bits.
Rgb expected_at(int x, int y, int depth) {
  const Rgb c = pattern(x, y);
  if (depth == 24) return c;
  auto widen = [](unsigned v, unsigned max) { return static_cast<std::uint8_t>((v * 255 + max / 2) / max); };
  return {widen(c.r >> 3, 31), widen(c.g >> 2, 63), widen(c.b >> 3, 31)};
}

Rgb captured_at(const Screenshot& shot, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * shot.width + x) * 4;
  return {shot.pixels[at + 2], shot.pixels[at + 1], shot.pixels[at]};
}

class X11Screen : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    BRUNQ_REQUIRE_XVFB(xvfb);
    XClient client;
    ASSERT_TRUE(client.ok());
    ASSERT_EQ(client.depth(), GetParam());
    client.put_root_image(0, 0, kWidth, kHeight, pattern_image(GetParam()));
  }
  XvfbServer xvfb{{.width = kWidth, .height = kHeight, .depth = GetParam()}};
  X11ScreenCapture capture;
};

TEST_P(X11Screen, TheWholeScreenDecodesToThePattern) {
  auto shot = capture.capture_screen(std::nullopt);
  ASSERT_TRUE(shot) << fmt_native_error(shot.error());
  ASSERT_EQ(shot->width, kWidth);
  ASSERT_EQ(shot->height, kHeight);
  ASSERT_EQ(shot->pixels.size(), std::size_t(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) ASSERT_EQ(captured_at(*shot, x, y), expected_at(x, y, GetParam())) << x << "," << y;

  auto png = encode_png(shot->width, shot->height, shot->pixels);
  ASSERT_TRUE(png);
  const auto decoded = test::decode_png_rgb({reinterpret_cast<const char*>(png->data()), png->size()});
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, std::uint32_t(kWidth));
  ASSERT_EQ(decoded->height, std::uint32_t(kHeight));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
      const auto& rgb = decoded->rgb;
      ASSERT_EQ((Rgb{rgb[at], rgb[at + 1], rgb[at + 2]}), expected_at(x, y, GetParam())) << x << "," << y;
    }
}

TEST_P(X11Screen, ARectangleHalfOffTheScreenGivesThatHalfAndZeros) {
  // Right edge: the left half is on the screen.
  auto right = capture.capture_screen(ScreenRect{kWidth - 8, 10, 16, 4});
  ASSERT_TRUE(right) << fmt_native_error(right.error());
  ASSERT_EQ(right->pixels.size(), std::size_t(16) * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      if (x < 8) {
        EXPECT_EQ(captured_at(*right, x, y), expected_at(kWidth - 8 + x, 10 + y, GetParam())) << x << "," << y;
      } else {
        const std::size_t at = (std::size_t(y) * 16 + x) * 4;
        EXPECT_EQ(right->pixels[at] | right->pixels[at + 1] | right->pixels[at + 2] | right->pixels[at + 3], 0)
            << x << "," << y;
      }
    }
  // Above and left of the screen: only the bottom-right quarter is on it.
  auto corner = capture.capture_screen(ScreenRect{-2, -3, 4, 6});
  ASSERT_TRUE(corner);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 4; ++x) {
      const bool on = x >= 2 && y >= 3;
      const Rgb want = on ? expected_at(x - 2, y - 3, GetParam()) : Rgb{0, 0, 0};
      EXPECT_EQ(captured_at(*corner, x, y), want) << x << "," << y;
    }
  // Wholly off the screen: all zero, no error.
  auto off = capture.capture_screen(ScreenRect{kWidth + 100, 0, 3, 2});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->pixels, std::vector<std::uint8_t>(3 * 2 * 4, 0));
}

TEST_P(X11Screen, NoSizeFailsAndTheMonitorAtThePointerIsTheScreen) {
  for (ScreenRect r : {ScreenRect{0, 0, 0, 10}, ScreenRect{0, 0, 10, -1}}) {
    auto refused = capture.capture_screen(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt_native_error(refused.error()), "screenshot: no screen");
  }
  EXPECT_EQ(capture.monitor_at_pointer(), (ScreenRect{0, 0, kWidth, kHeight}));
}

INSTANTIATE_TEST_SUITE_P(Depths, X11Screen, ::testing::Values(24, 16),
                         [](const auto& info) { return "depth" + std::to_string(info.param); });

// Virtual coordinates start at the primary monitor's corner; what lies off the root window is not read.
TEST(PlanCapture, MovesTheAreaToTheRootAndClipsIt) {
  const RootRect root{0, 0, 3000, 1080};
  const RootRect primary{1080, 0, 1920, 1080};  // a monitor at its left lies at negative x
  struct Row {
    std::optional<ScreenRect> area;
    RootRect wanted, on_root;
  };
  const Row rows[] = {
      {std::nullopt, primary, primary},
      {ScreenRect{-1080, 0, 1080, 1080}, {0, 0, 1080, 1080}, {0, 0, 1080, 1080}},
      {ScreenRect{1900, 1000, 100, 100}, {2980, 1000, 100, 100}, {2980, 1000, 20, 80}},
      {ScreenRect{-1100, -10, 40, 20}, {-20, -10, 40, 20}, {0, 0, 20, 10}},
      {ScreenRect{5000, 0, 10, 10}, {6080, 0, 10, 10}, {}},
      {ScreenRect{2147483000, 0, 2147483000, 1}, {2147484080, 0, 2147483000, 1}, {}},
  };
  for (const auto& row : rows) {
    const CapturePlan plan = plan_capture(primary, root, row.area);
    EXPECT_EQ(plan.wanted, row.wanted) << (row.area ? row.area->x : -1);
    EXPECT_EQ(plan.on_root, row.on_root) << (row.area ? row.area->x : -1);
  }
}

TEST(NearestMonitor, HoldsThePointerElseIsTheClosest) {
  // The primary first: a portrait monitor at its left and one above it on the right.
  const std::vector<RootRect> monitors = {{1080, 600, 1920, 1080}, {0, 0, 1080, 1920}, {2000, 0, 1000, 600}};
  struct Row {
    std::int64_t x, y;
    ScreenRect want;
  };
  const Row rows[] = {
      {1500, 900, {0, 0, 1920, 1080}},
      {10, 10, {-1080, -600, 1080, 1920}},
      {2500, 100, {920, -600, 1000, 600}},
      {1500, 100, {-1080, -600, 1080, 1920}},  // in none: the portrait monitor is 421 px away, the others more
      {4000, 1000, {0, 0, 1920, 1080}},
  };
  for (const auto& row : rows) EXPECT_EQ(nearest_monitor(monitors, row.x, row.y), row.want) << row.x << "," << row.y;
  EXPECT_EQ(nearest_monitor({}, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace brunq::native
