// Screen capture through the desktop portal (org.freedesktop.portal.Screenshot on the session bus), the way a
// Wayland desktop lets an application see the screen: the compositor itself takes the picture, so it shows
// what the user sees, windows of every kind.
//
// A capture asks without a dialog first; when the desktop refuses or cancels that (response 1 or 2), it asks again
// with the portal's own dialog (interactive), where the user may choose. The answer's file is read and decoded,
// and removed when the portal made it for this request, wherever it lies (GNOME writes into the user's pictures
// folder): a file that was there before, a link, or one with other names stays. A refusal of the dialog too
// (response 2) is remembered: from then on the desktop is not asked again, unavailable() says so, and the pages
// stop offering screenshots. A user's cancel of the dialog (response 1) is that screenshot's alone.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "native/screen_capture.h"

namespace brunq::native {

// The bytes of a PNG as width × height pixels of blue, green, red, unused; none when they are no PNG.
std::optional<Screenshot> decode_png_bgrx(const std::string& png);

// The part of `shot` inside `area` (virtual-screen coordinates, the picture's top-left corner at 0,0); what lies
// outside the picture stays zero.
Screenshot crop_screenshot(const Screenshot& shot, const ScreenRect& area);

class PortalScreenCapture final : public ScreenCapture {
 public:
  struct Options {
    // How long an answer may take: the dialog waits for the user.
    std::chrono::milliseconds answer_limit = std::chrono::minutes(2);
  };
  PortalScreenCapture() : PortalScreenCapture(Options{}) {}
  explicit PortalScreenCapture(Options options);

  std::expected<Screenshot, NativeError> capture_screen(std::optional<ScreenRect> area) override;
  // A Wayland client learns nothing of the pointer outside its own windows: none.
  std::optional<ScreenRect> monitor_at_pointer() override { return std::nullopt; }
  // Asks the bus whether a portal with the Screenshot interface answers (the portal is started when it is
  // activatable), unless the desktop already refused.
  std::optional<std::string> unavailable() override;
  std::string_view method() const override { return "the desktop portal"; }

 private:
  Options options_;
  std::mutex mutex_;
  std::optional<std::string> refused_;
};

}  // namespace brunq::native
