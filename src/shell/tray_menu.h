// The tray menu as a model: the snapshot it is built from, its labels and its items. No host calls here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace brunq::core {
class AppState;
}

namespace brunq::shell {

// The id of the one tray icon of the process.
inline constexpr std::string_view kTrayId = "brunq";
// The icon's text.
inline constexpr std::string_view kTrayText = "Brunq";

// The events the tray's menu sends to the pages (and "brunq://open-path").
inline constexpr std::string_view kStartMeetingEvent = "brunq://start-meeting";
inline constexpr std::string_view kEndMeetingEvent = "brunq://end-meeting";

// What one menu is built from.
struct TrayMenuState {
  std::string locale = "en";  // the labels' language
  std::string version;        // "0.3.0"
  std::optional<std::string> email;
  std::string environment;  // "development", "staging" or "production"
  bool signed_in = false;
  bool recording = false;  // a meeting or a voice note runs, paused or not
  bool paused = false;
  bool muted = false;
  bool has_update_feed = false;
};

// The catalog text of `key` in the snapshot's locale, else in English, else the key itself.
std::string tray_label(const TrayMenuState& state, std::string_view key);

// The whole menu for a snapshot: items in their fixed order, each under its condition.
host::Menu build_tray_menu(const TrayMenuState& state);

// The snapshot of start-up: the client locale, this build's version, environment and feed; signed out,
// nothing recording, no e-mail.
TrayMenuState tray_state_at_start(core::AppState& state);

// The locale the tray labels use: the service client's, or the shown language when this program has no
// client; "en" when neither is known.
std::string tray_locale(core::AppState& state);

}  // namespace brunq::shell
