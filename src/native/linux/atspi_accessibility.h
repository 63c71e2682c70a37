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

// The control-type name the analysis uses for an AT-SPI role ("Text", "Button", "Group", ..., else "Custom").
std::string_view control_type_for_role(int role);

}  // namespace brunq::native::atspi
