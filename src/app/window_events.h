// The window-event handler: closing "main" hides it (the application lives on in the tray); a move of
// "panel" records the corner it is in as the panel-corner preference.
#pragma once

#include <optional>
#include <string_view>

#include "host/host.h"

namespace brunq::app {

class Backend;

// The corner a window lies in, from its centre against its monitor's work-area centre; none when the
// position, size or monitor cannot be read. A window exactly on a centre line counts as right or bottom.
std::optional<std::string_view> panel_corner_of_window(const host::Window& window);

// Main thread.
void on_window_event(Backend& backend, host::Window& window, const host::WindowEvent& event);

}  // namespace brunq::app
