// Screen capture on X11, each capture on a connection of its own.
//
// Virtual-screen coordinates put the RandR primary monitor's top-left corner at 0,0 (without RandR, or with no
// monitor, the root window's). The asked rectangle is clipped to the root window and read with one GetImage;
// what lies outside the root stays zero. TrueColor pixels of 32 bits in little-endian order are copied as they
// are (blue, green, red, unused); every other format is converted through the visual's colour masks.
#pragma once

#include "native/screen_capture.h"

namespace brunq::native {

// The geometry of a capture, in root-window coordinates (64-bit, so no sum overflows).
struct RootRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RootRect&) const = default;
};

// Where a capture reads: the rectangle asked for (the primary monitor when none), moved into root coordinates,
// and its part on the root window (empty when none of it is).
struct CapturePlan {
  RootRect wanted;
  RootRect on_root;
};
CapturePlan plan_capture(const RootRect& primary, const RootRect& root, std::optional<ScreenRect> area);

// Of `monitors` (the primary first), the one holding the pointer, else the nearest; in virtual coordinates.
std::optional<ScreenRect> nearest_monitor(const std::vector<RootRect>& monitors, std::int64_t pointer_x,
                                          std::int64_t pointer_y);

class X11ScreenCapture final : public ScreenCapture {
 public:
  std::expected<Screenshot, NativeError> capture_screen(std::optional<ScreenRect> area) override;
  std::optional<ScreenRect> monitor_at_pointer() override;
  std::string_view method() const override { return "the X11 root window"; }
};

}  // namespace brunq::native
