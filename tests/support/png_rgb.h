// Reading a PNG back in tests: its size and its pixels as 8-bit red, green, blue.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brunq::test {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel, no padding

  // The pixel at (x, y) as 0xRRGGBB.
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const;
};

// None when the bytes are not a PNG that libpng reads to the end.
std::optional<RgbImage> decode_png_rgb(std::string_view bytes);

}  // namespace brunq::test
