// The desktop portal's picture: a PNG read back into the screenshot layout, and the part of it an area asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/linux/portal_screen_capture.h"
#include "native/png_encoder.h"

namespace brunq::native {
namespace {

// A 5 × 4 picture whose pixels tell where they are: blue = x, green = y, red = 100 + x + y.
Screenshot numbered() {
  Screenshot s{5, 4, {}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      s.pixels.insert(s.pixels.end(), {std::uint8_t(x), std::uint8_t(y), std::uint8_t(100 + x + y), 0});
  return s;
}

TEST(PortalPicture, APngReadsBackAsBlueGreenRed) {
  const Screenshot original = numbered();
  auto png = encode_png(original.width, original.height, original.pixels);
  ASSERT_TRUE(png);
  auto read = decode_png_bgrx(std::string(png->begin(), png->end()));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->width, 5);
  ASSERT_EQ(read->height, 4);
  ASSERT_EQ(read->pixels.size(), original.pixels.size());
  for (std::size_t i = 0; i < read->pixels.size(); i += 4)
    EXPECT_EQ((std::vector<std::uint8_t>(read->pixels.begin() + i, read->pixels.begin() + i + 3)),
              (std::vector<std::uint8_t>(original.pixels.begin() + i, original.pixels.begin() + i + 3)))
        << "pixel " << i / 4;
  EXPECT_FALSE(decode_png_bgrx("not a png"));
  EXPECT_FALSE(decode_png_bgrx(std::string(png->begin(), png->begin() + png->size() / 2)));
}

TEST(PortalPicture, AnAreaIsCutOutAndWhatLiesOutsideStaysZero) {
  const Screenshot shot = numbered();
  struct Case {
    ScreenRect area;
    int x, y;          // a pixel of the cut-out
    int want_x, want_y;  // the picture's pixel it shows; -1: none (zero)
  } cases[] = {
      {{1, 1, 2, 2}, 0, 0, 1, 1},
      {{1, 1, 2, 2}, 1, 1, 2, 2},
      {{3, 2, 4, 4}, 1, 1, 4, 3},  // reaching past the bottom right corner
      {{3, 2, 4, 4}, 2, 0, -1, -1},
      {{-2, -1, 3, 3}, 2, 1, 0, 0},  // starting before the top left corner
      {{-2, -1, 3, 3}, 1, 1, -1, -1},
      {{10, 10, 2, 2}, 1, 1, -1, -1},  // entirely outside
  };
  for (const auto& c : cases) {
    const Screenshot cut = crop_screenshot(shot, c.area);
    ASSERT_EQ(cut.width, c.area.width);
    ASSERT_EQ(cut.height, c.area.height);
    ASSERT_EQ(cut.pixels.size(), std::size_t(c.area.width * c.area.height * 4));
    const std::uint8_t* p = cut.pixels.data() + (c.y * cut.width + c.x) * 4;
    const std::vector<std::uint8_t> got(p, p + 3);
    const std::vector<std::uint8_t> want =
        c.want_x < 0 ? std::vector<std::uint8_t>{0, 0, 0}
                     : std::vector<std::uint8_t>{std::uint8_t(c.want_x), std::uint8_t(c.want_y),
                                                 std::uint8_t(100 + c.want_x + c.want_y)};
    EXPECT_EQ(got, want) << c.area.x << "," << c.area.y << " at " << c.x << "," << c.y;
  }
}

}  // namespace
}  // namespace brunq::native
