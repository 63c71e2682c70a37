// The user's settings and the file "preferences.json" that keeps them.
//
// Reading is lenient per key and strict per value: a missing key takes its default and an unknown key is
// skipped, while a wrong type, an unknown enumeration text, a repeated known key or too deep nesting makes
// the whole file read as the defaults. Writing replaces the file whole with compact JSON, atomically.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brunq::store {

enum class PanelCorner : std::uint8_t { top_left, top_right, bottom_left, bottom_right };
enum class Appearance : std::uint8_t { system, light, dark };

std::string_view to_text(PanelCorner corner);
std::string_view to_text(Appearance appearance);
// Exact, case-sensitive texts; none for anything else.
std::optional<PanelCorner> panel_corner_from_text(std::string_view text);
std::optional<Appearance> appearance_from_text(std::string_view text);

struct AccountPreferences {
  bool stop_when_call_ends = true;
  std::vector<std::string> ignored_call_apps;
  bool notes_after_meeting = true;
  bool ask_include_screen = true;
  bool operator==(const AccountPreferences&) const = default;
};

struct Preferences {
  PanelCorner panel_corner = PanelCorner::top_right;
  bool panel_hidden_from_share = true;
  bool panel_shortcuts = true;
  Appearance appearance = Appearance::system;
  bool record_audio_every_meeting = false;
  bool setup_reviewed = false;
  std::map<std::string, AccountPreferences> accounts;  // by user id, byte-wise ascending
  bool operator==(const Preferences&) const = default;
};

struct SavedPreferences {
  bool login_item_default_applied = false;
  Preferences settings;
  bool operator==(const SavedPreferences&) const = default;
};

inline constexpr const char* kPreferencesFileName = "preferences.json";

// The record in a file text; none when the text breaks any reading rule.
std::optional<SavedPreferences> parse_saved_preferences(std::string_view text);
// The file text: compact JSON, keys in their fixed order, accounts by ascending id.
std::string preferences_text(const SavedPreferences& saved);

// The application data folder's "preferences.json".
std::filesystem::path preferences_path();
// Never fails: a missing file gives the defaults. A file that exists but cannot be read gives the defaults
// with the one-time defaults marked applied, and a warning; an unparsable one is renamed to
// "preferences-unreadable-{now_ms}.json" beside it and a fresh file with those values takes its place.
SavedPreferences load_preferences();
SavedPreferences load_preferences_from(const std::filesystem::path& path);
// The name under which load_preferences set the application data folder's unparsable "preferences.json" aside
// in this process, if it did (the start tells the user once).
std::optional<std::filesystem::path> preferences_set_aside();
// Creates the folder when missing and replaces the file whole (a reader sees the old or the new bytes,
// never a torn file).
std::expected<void, std::error_code> save_preferences(const SavedPreferences& saved);
std::expected<void, std::error_code> save_preferences_to(const std::filesystem::path& path,
                                                         const SavedPreferences& saved);

}  // namespace brunq::store
