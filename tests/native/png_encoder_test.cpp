// PNG encoding, checked by decoding with libpng and by walking the file's chunks.
#include "native/png_encoder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <string>

namespace brunq::native {
namespace {

// The size and pixels come from libpng; depth, colour type and interlace come from the file's own
// bytes, because libpng converts what it hands out.
struct Decoded {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  std::vector<std::uint8_t> rgb;
};

// Decodes a PNG held in memory; none on any libpng error.
std::optional<Decoded> decode(const std::vector<std::uint8_t>& file) {
  png_image image{};
  // libpng's simplified reader needs a zeroed image with its version set before reading begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
  // Set between the two read calls: it asks for 8-bit RGB whatever the file holds, and
  // PNG_IMAGE_SIZE below is worked out from it.
  image.format = PNG_FORMAT_RGB;
  Decoded d;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which the pixel checks rely on.
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return std::nullopt;
  d.width = image.width;
  d.height = image.height;
  // The header's fields, straight from IHDR (after the 8-byte signature and the chunk's length and type).
  auto be32 = [&](std::size_t at) {
    return png_uint_32(file[at]) << 24 | png_uint_32(file[at + 1]) << 16 | png_uint_32(file[at + 2]) << 8 |
           file[at + 3];
  };
  EXPECT_EQ(be32(16), d.width);
  // Width and height fill bytes 16 to 23, so depth is at 24 and colour type at 25; compression and
  // filter lie between them and interlace at 28.
  d.bit_depth = file[24];
  d.color_type = file[25];
  d.interlace = file[28];
  return d;
}

std::vector<std::string> chunk_types(const std::vector<std::uint8_t>& file) {
  std::vector<std::string> types;
  std::size_t at = 8;
  while (at + 8 <= file.size()) {
    const std::size_t length = std::size_t(file[at]) << 24 | std::size_t(file[at + 1]) << 16 |
                               std::size_t(file[at + 2]) << 8 | file[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(file.data() + at + 4), 4);
    // Length, type and checksum take 4 bytes each around the data. IHDR, with 13 data bytes, moves
    // the walk from 8 to 33.
    at += 12 + length;
  }
  // Ending exactly at the file's end rules out a cut-off last chunk and stray bytes after it.
  EXPECT_EQ(at, file.size());
  return types;
}

TEST(EncodePng, TheTwoByOneExampleDecodesToItsRgbBytes) {
  // Pixels go in as blue, green, red, alpha and come out as RGB: 10, 20, 30 becomes 30, 20, 10.
  // The second pixel's alpha of 0 is dropped, not blended, so its colour survives.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, 0};
  auto png = encode_png(2, 1, pixels);
  ASSERT_TRUE(png) << fmt_native_error(png.error());
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(std::memcmp(png->data(), "\x89PNG\r\n\x1a\n", 8), 0);
  auto d = decode(*png);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 2u);
  EXPECT_EQ(d->height, 1u);
  EXPECT_EQ(d->bit_depth, 8);
  // Colour type 2 is RGB without alpha.
  EXPECT_EQ(d->color_type, 2);
  EXPECT_EQ(d->interlace, 0);
  EXPECT_EQ(d->rgb, (std::vector<std::uint8_t>{30, 20, 10, 60, 50, 40}));
}

TEST(EncodePng, WritesOnlyHeaderDataAndEnd) {
  // A picture large enough that the data may be split over several IDAT chunks.
  const int w = 300, h = 200;
  std::vector<std::uint8_t> pixels(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7919) >> 3);
  auto png = encode_png(w, h, pixels);
  ASSERT_TRUE(png);
  auto types = chunk_types(*png);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
  auto d = decode(*png);
  ASSERT_TRUE(d);
  for (std::size_t p = 0; p < std::size_t(w) * h; ++p) {
    // Stops at the first wrong pixel instead of reporting up to 60,000 of them.
    ASSERT_EQ(d->rgb[p * 3], pixels[p * 4 + 2]) << p;
    ASSERT_EQ(d->rgb[p * 3 + 1], pixels[p * 4 + 1]) << p;
    ASSERT_EQ(d->rgb[p * 3 + 2], pixels[p * 4]) << p;
  }
}

TEST(EncodePng, IgnoresUpToThreeTrailingBytesAndRefusesOtherSizes) {
  // Two pixels need 8 bytes; the 3 left over don't make a third.
  std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 40, 50, 60, 0, 1, 2, 3};
  auto png = encode_png(2, 1, pixels);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode(*png)->rgb, (std::vector<std::uint8_t>{30, 20, 10, 60, 50, 40}));

  struct Row {
    std::int32_t width, height;
    std::size_t bytes;
  };
  // In turn: 12 bytes where 16 are needed, 4 where 8 are, one whole pixel too many, no width, and
  // a negative height.
  for (const Row& row : {Row{2, 2, 12}, Row{2, 1, 4}, Row{2, 1, 12}, Row{0, 1, 0}, Row{2, -1, 8}}) {
    std::vector<std::uint8_t> data(row.bytes, 7);
    auto refused = encode_png(row.width, row.height, data);
    ASSERT_FALSE(refused) << row.width << "x" << row.height << " " << row.bytes;
    const std::string text = fmt_native_error(refused.error());
    EXPECT_TRUE(text.starts_with("audio: png: ")) << text;
  }
}

TEST(EncodePng, ReportsTheEncodersOwnRefusal) {
  // Wider than libpng writes by default (1,000,000 columns): the message is libpng's.
  std::vector<std::uint8_t> pixels(std::size_t(1'000'001) * 4);
  // The buffer has exactly the size the picture needs, so the refusal isn't about the byte count.
  auto refused = encode_png(1'000'001, 1, pixels);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fmt_native_error(refused.error()).starts_with("audio: png: ")) << fmt_native_error(refused.error());
}

}  // namespace
}  // namespace brunq::native
