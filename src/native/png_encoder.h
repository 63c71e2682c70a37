// PNG encoding of captured screens, in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

// The PNG file of a width × height image given as 4 bytes per pixel (blue, green, red, unused; the Screenshot
// layout): 8-bit RGB without alpha, not interlaced, and no chunk but IHDR, IDAT and IEND. Up to 3 trailing
// bytes that make no whole pixel are ignored; any other size mismatch, and every encoder error, is Audio
// "png: {}".
std::expected<std::vector<std::uint8_t>, NativeError> encode_png(std::int32_t width, std::int32_t height,
                                                                 std::span<const std::uint8_t> pixels);

}  // namespace brunq::native
