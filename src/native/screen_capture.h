// Screen capture for screenshot annotations and the ask feature.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/native_error.h"

namespace brunq::native {

// An area in virtual-screen coordinates: the primary monitor's top-left corner is 0,0; other monitors may
// lie at negative coordinates.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// width × height pixels, 4 bytes each in the order blue, green, red, unused; rows top to bottom, no padding.
struct Screenshot {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The pixels of `area`, or of the whole primary screen when none. Blocking, on the calling thread. Every
  // failure is Screen: why, in plain words, or the failing step.
  virtual std::expected<Screenshot, NativeError> capture_screen(std::optional<ScreenRect> area) = 0;

  // The rectangle of the monitor nearest to the mouse pointer; none when the pointer or the monitor can't be
  // had.
  virtual std::optional<ScreenRect> monitor_at_pointer() = 0;

  // Why no screenshot can be taken on this desktop at all, in plain words; none while one may be. Blocking
  // (it may ask the desktop).
  virtual std::optional<std::string> unavailable() { return std::nullopt; }

  // What captures the screen, for the log ("the X11 root window", "the desktop portal").
  virtual std::string_view method() const = 0;
};

}  // namespace brunq::native
