/*
 * Encodes 4-byte pixels as a PNG held in a vector. encode_png checks the size, repacks the pixels
 * as RGB and builds row pointers; write_png then drives libpng, whose callbacks share one Sink and
 * append to its vector or record an error text there. An error jumps back into write_png, which
 * frees libpng's structures and returns false.
 */
#include "native/png_encoder.h"

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

namespace brunq::native {

namespace {

// What libpng's callbacks reach: the output, and the text of the error that ended the encoding.
struct Sink {
  std::vector<std::uint8_t>* out = nullptr;
  char error[256] = {};
};

// libpng requires that an error handler does not return, hence the jump to the setjmp in
// write_png. The text is copied first, cut to 255 characters.
void on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

// Keeps libpng's default handler from printing warnings; the encoding goes on.
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  // A failed append must not unwind through libpng's C frames: it becomes an encoder error.
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// Nothing to flush in memory, but a null here would make libpng use its own flush, which takes the
// I/O pointer for a FILE*.
void on_flush(png_structp) {}

// The libpng calls, in a frame that holds nothing with a destructor, since an error leaves it by longjmp.
// Returns false with sink->error set on failure.
bool write_png(Sink* sink, std::uint32_t width, std::uint32_t height, png_bytepp rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (!png) {
    std::snprintf(sink->error, sizeof sink->error, "%s", "the encoder could not be created");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "%s", "the encoder could not be created");
    return false;
  }
  // Must come before the calls below, which report errors by jumping here. Neither png nor info
  // changes between this point and such a jump, so both still hold their values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

NativeError png_failure(std::string_view message) { return NativeError::audio(fmt::format("png: {}", message)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, NativeError> encode_png(std::int32_t width, std::int32_t height,
                                                                 std::span<const std::uint8_t> pixels) {
  // The division drops trailing bytes: a 2 × 1 image accepts 8 to 11 bytes. The product is taken
  // in 64 bits, where two positive 32-bit sizes can't overflow.
  const std::uint64_t groups = pixels.size() / 4;
  if (width <= 0 || height <= 0 ||
      groups != static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)) {
    return std::unexpected(png_failure(fmt::format("{} bytes of pixels do not make a {} × {} image", pixels.size(),
                                                   width, height)));
  }
  std::vector<std::uint8_t> rgb(groups * 3);
  // Bytes 10, 20, 30, x (blue first) become 30, 20, 10.
  for (std::uint64_t i = 0; i < groups; ++i) {
    rgb[i * 3] = pixels[i * 4 + 2];
    rgb[i * 3 + 1] = pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pixels[i * 4];
  }
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = rgb.data() + y * stride;

  std::vector<std::uint8_t> out;
  Sink sink;
  sink.out = &out;
  if (!write_png(&sink, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rows.data())) {
    return std::unexpected(png_failure(sink.error));
  }
  return out;
}

}  // namespace brunq::native
