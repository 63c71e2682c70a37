// A settings change as the interface asks for it, applied for the signed-in user, and `ignore_call_app` for
// the prompt card. Where a change is announced is up to the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/preferences.h"

namespace brunq::store {

// A change asked by the interface: every field optional (absent or null leaves the setting as it is).
struct AccountChange {
  std::optional<bool> stop_when_call_ends;
  std::optional<std::vector<std::string>> ignored_call_apps;
  std::optional<bool> notes_after_meeting;
  std::optional<bool> ask_include_screen;
};
struct Change {
  std::optional<PanelCorner> panel_corner;
  std::optional<bool> panel_hidden_from_share;
  std::optional<bool> panel_shortcuts;
  std::optional<Appearance> appearance;
  std::optional<bool> record_audio_every_meeting;
  std::optional<bool> setup_reviewed;
  std::optional<AccountChange> account;
};

// Reads the argument `change` (object or its array form); the failure is the reason text.
std::expected<Change, std::string> parse_change(const nlohmann::json& value);

// Where a settings change is announced: the event to the pages, then the panel and shortcuts.
struct PreferencesEffects {
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void(const Preferences& before, const Preferences& after)> apply_panel;
};

// Applies the change for the signed-in user (none: the account part is dropped), saves and announces it
// when anything differs, and answers the payload of the settings after the change. When the file cannot be
// written nothing changes or is announced, and the failure text is the answer.
std::expected<nlohmann::json, std::string> set_preferences(const Change& change,
                                                           const std::optional<std::string>& user_id,
                                                           const PreferencesEffects& effects);
// Adds the app to the user's ignored call apps (no user: nothing happens).
void ignore_call_app(const std::optional<std::string>& user_id, std::string_view name,
                     const PreferencesEffects& effects);

inline constexpr std::string_view kPreferencesEvent = "brunq://preferences";

}  // namespace brunq::store
