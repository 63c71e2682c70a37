/*
 * Turns a snapshot of the application's state into the tray menu, with item ids that do not depend
 * on the language. Each label is looked up in the snapshot's own locale, so one menu is in one
 * language. The start-up snapshot leaves the signed-in flag false, so the first menu holds only
 * the open, version and quit items, plus the update check when a feed is configured.
 */
#include "shell/tray_menu.h"

#include <fmt/format.h>

#include "api/api_client.h"
#include "core/app_state.h"
#include "core/config.h"
#include "base/build_config.h"
#include "store/translations.h"

namespace brunq::shell {

std::string tray_label(const TrayMenuState& state, std::string_view key) { return store::translate(state.locale, key); }

host::Menu build_tray_menu(const TrayMenuState& s) {
  using host::MenuItem;
  host::Menu menu;
  auto add = [&](std::string_view id, std::string_view key) {
    menu.items.push_back(MenuItem::item(std::string(id), tray_label(s, key)));
  };
  add("open", "desktop.tray.open");
  if (s.signed_in) {
    if (s.recording) {
      add("workspace", "desktop.tray.open_meeting_workspace");
      add("panel", "desktop.tray.show_live_panel");
      // The id stays the same whether muted or not; only the label tells which way the choice
      // goes.
      add("mute", s.muted ? "desktop.tray.unmute_microphone" : "desktop.tray.mute_microphone");
      add("pause", s.paused ? "desktop.tray.start_listening" : "desktop.tray.stop_listening");
      add("end", "desktop.tray.end_meeting");
    } else {
      add("record", "desktop.tray.record");
    }
    add("settings", "desktop.tray.settings");
    if (s.email) menu.items.push_back(MenuItem::item("email", *s.email, false));
  }
  menu.items.push_back(MenuItem::sep());
  menu.items.push_back(MenuItem::item("version", fmt::format("Brunq {} · {}", s.version, s.environment), false));
  if (s.has_update_feed) add("updates", "desktop.tray.check_for_updates");
  menu.items.push_back(MenuItem::sep());
  add("quit", "desktop.tray.quit");
  return menu;
}

std::string tray_locale(core::AppState& state) {
  if (state.api_client) return state.api_client->client_locale();
  // The guard lives until the returned string is built, so the text is copied while still held.
  if (auto g = state.analytics.language.lock(); g && **g) return ***g;
  return "en";
}

TrayMenuState tray_state_at_start(core::AppState& state) {
  TrayMenuState s;
  s.locale = tray_locale(state);
  s.version = std::string(base::build::kVersion);
  s.environment = std::string(core::environment_name(state.config.environment));
  s.has_update_feed = state.config.update_feed.has_value();
  return s;
}

}  // namespace brunq::shell
