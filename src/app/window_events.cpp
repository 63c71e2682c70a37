#include "app/window_events.h"

#include "core/app_state.h"
#include "app/backend.h"
#include "shell/panel_window.h"
#include "shell/tray.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"
#include "store/preferences_change.h"

namespace brunq::app {

namespace {

// Stores the panel's corner in the preferences when it changed there, then tells the pages. The file decides, not the cache: when the file already holds the
// corner nothing is saved or sent.
void record_panel_corner(Backend& backend, std::string_view text) {
  auto corner = store::panel_corner_from_text(text);
  if (!corner) return;
  if (store::current_preferences().panel_corner == *corner) return;
  auto change = store::change_preferences([&](store::SavedPreferences& saved) { saved.settings.panel_corner = *corner; });
  if (change.before.settings == change.after.settings) return;
  backend.events()->emit(store::kPreferencesEvent,
                         store::preferences_payload(change.after.settings, core::active_user_id(*backend.state())));
  shell::apply_panel_preferences(backend, change.before.settings, change.after.settings);
}

}  // namespace

std::optional<std::string_view> panel_corner_of_window(const host::Window& window) {
  auto corner = shell::panel_corner_of_window(window);
  if (!corner) return std::nullopt;
  return store::to_text(*corner);
}

void on_window_event(Backend& backend, host::Window& window, const host::WindowEvent& event) {
  if (window.label() == "main" && event.kind == host::WindowEventKind::close_requested) {
    event.prevent_close = true;
    // Hidden, main comes back from the tray icon. With no icon to click nothing would bring it back (and not every
    // desktop minimises): closing it quits, as the tray's Quit does, a running meeting stopped first.
    if (backend.tray_reachable())
      (void)window.hide();
    else
      backend.runtime().spawn(shell::quit_task(backend), "quit");
    return;
  }
  // Only the user's own move chooses a corner: a window manager's placement of its own (a tiling desktop centres
  // floating windows) is not the user's choice.
  if (window.label() == "panel" && event.kind == host::WindowEventKind::moved && event.by_user) {
    auto panel = backend.host().window("panel");
    if (!panel) return;
    if (auto corner = panel_corner_of_window(*panel)) record_panel_corner(backend, *corner);
  }
}

}  // namespace brunq::app
