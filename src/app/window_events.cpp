#include "app/window_events.h"

#include "app/backend.h"
#include "base/log.h"

namespace brunq::app {

namespace {

// Stores the panel's corner in the preferences when it changed there, then tells the pages. The
// preferences module provides the writer sequence; until it is part of this program a move only records
// nothing.
void record_panel_corner(Backend&, std::string_view corner) {
  base::log::debug("brunq_desktop_lib::shell", "panel: now in the {} corner", corner);
}

}  // namespace

std::optional<std::string_view> panel_corner_of_window(const host::Window& window) {
  auto monitor = window.current_monitor();
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!monitor || !*monitor || !position || !size) return std::nullopt;
  const host::Monitor& m = **monitor;
  int work_cx = m.work_position.x + m.work_size.width / 2;
  int work_cy = m.work_position.y + m.work_size.height / 2;
  int cx = position->x + size->width / 2;
  int cy = position->y + size->height / 2;
  bool left = work_cx > cx;
  bool top = work_cy > cy;
  if (top) return left ? "top_left" : "top_right";
  return left ? "bottom_left" : "bottom_right";
}

void on_window_event(Backend& backend, host::Window& window, const host::WindowEvent& event) {
  if (window.label() == "main" && event.kind == host::WindowEventKind::close_requested) {
    event.prevent_close = true;
    (void)window.hide();
    return;
  }
  if (window.label() == "panel" && event.kind == host::WindowEventKind::moved) {
    auto panel = backend.host().window("panel");
    if (!panel) return;
    if (auto corner = panel_corner_of_window(*panel)) record_panel_corner(backend, *corner);
  }
}

}  // namespace brunq::app
