/*
 * Decodes a PNG held in memory with libpng's simplified API into tightly packed RGB rows, from
 * which at() reads single pixels.
 */
#include "support/png_rgb.h"

#include <png.h>

namespace brunq::test {

std::uint32_t RgbImage::at(std::uint32_t x, std::uint32_t y) const {
  // In an image 4 pixels wide, (1, 2) starts at byte (2 * 4 + 1) * 3 = 27; x and y must lie inside
  // the image.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
  return std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
}

std::optional<RgbImage> decode_png_rgb(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.width = image.width;
  out.height = image.height;
  return out;
}

}  // namespace brunq::test
