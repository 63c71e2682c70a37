// The window-event handler: closing "main" hides it (the application lives on in the tray); a move of
// "panel" records the corner it is in as the panel-corner preference and brings the panel in line with it.
#pragma once

#include <optional>
#include <string_view>

#include "host/host.h"

namespace brunq::app {

class Backend;

// The text of the corner a window lies in (shell::panel_corner_of_window); none when it cannot be read.
std::optional<std::string_view> panel_corner_of_window(const host::Window& window);

// Main thread.
void on_window_event(Backend& backend, host::Window& window, const host::WindowEvent& event);

}  // namespace brunq::app
