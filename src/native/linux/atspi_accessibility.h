// The accessibility facility over AT-SPI 2 (libatspi): browser windows' trees as their applications expose
// them on the accessibility bus. Browsers show their pages there only with accessibility switched on (for
// Chromium: --force-renderer-accessibility, or an assistive technology running); nothing here changes a
// desktop setting.
#pragma once

#include "native/accessibility.h"

namespace brunq::native::atspi {

// One session at a time in the process (libatspi keeps one connection): a second connect() waits up to 5 s
// for the first session to go, then fails. Sessions must stay on the thread that opened them.
class AtspiAccessibility final : public Accessibility {
 public:
  std::expected<std::unique_ptr<AccessibilitySession>, NativeError> connect() override;
};

// The desktop's application frames as the accessibility bus shows them, for the window titles no X11 window list
// holds (native Wayland windows): each application's visible, named top-level frames with the application's
// process id (id 0: there is no window-system handle). Empty without a session bus or an accessibility bus. Any
// thread; it shares the library's one connection with the sessions, one call at a time.
std::vector<TopLevelWindow> application_frames();

// The control-type name the analysis uses for an AT-SPI role ("Text", "Button", "Group", ..., else "Custom").
std::string_view control_type_for_role(int role);

}  // namespace brunq::native::atspi
