#include "store/preferences.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "store/log_targets.h"
#include "store/set_aside.h"
#include "store/store.h"

namespace brunq::store {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kCornerTexts = {"top_left", "top_right", "bottom_left", "bottom_right"};
constexpr std::array<std::string_view, 3> kAppearanceTexts = {"system", "light", "dark"};

constexpr std::array<std::string_view, 8> kTopKeys = {
    "login_item_default_applied", "panel_corner", "panel_hidden_from_share", "panel_shortcuts",
    "appearance",                 "record_audio_every_meeting", "setup_reviewed", "accounts"};
constexpr std::array<std::string_view, 4> kAccountKeys = {"stop_when_call_ends", "ignored_call_apps",
                                                          "notes_after_meeting", "ask_include_screen"};
constexpr int kMaxDepth = 128;

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (auto k : keys)
    if (k == key) return true;
  return false;
}

// Watches the parse for what the JSON value cannot show afterwards: a known key given twice in the same
// object (the value keeps only the last), and nesting that is too deep.
class ParseWatch {
 public:
  bool failed() const { return failed_; }

  bool on_event(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        Kind kind = Kind::other;
        if (frames_.empty())
          kind = event == json::parse_event_t::object_start ? Kind::top : Kind::other;
        else if (frames_.back().kind == Kind::top && frames_.back().last_key == "accounts")
          kind = Kind::accounts;
        else if (frames_.back().kind == Kind::accounts)
          kind = Kind::account;
        frames_.push_back({kind, {}, {}});
        if (frames_.size() >= static_cast<size_t>(kMaxDepth)) failed_ = true;
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames_.empty()) break;
        auto& f = frames_.back();
        f.last_key = parsed.get<std::string>();
        bool known = (f.kind == Kind::top && contains(kTopKeys, f.last_key)) ||
                     (f.kind == Kind::account && contains(kAccountKeys, f.last_key));
        if (known && !f.seen.insert(f.last_key).second) failed_ = true;
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  enum class Kind { top, accounts, account, other };
  struct Frame {
    Kind kind;
    std::string last_key;
    std::set<std::string> seen;
  };
  std::vector<Frame> frames_;
  bool failed_ = false;
};

// A text no enumeration value has.
struct UnknownText : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads `key` into `out` when the object has it; a value of the wrong type throws.
template <typename T>
void read_if_present(const json& obj, std::string_view key, T& out) {
  if (auto it = obj.find(key); it != obj.end()) it->get_to(out);
}

}  // namespace

std::string_view to_text(PanelCorner corner) { return kCornerTexts[static_cast<size_t>(corner)]; }
std::string_view to_text(Appearance appearance) { return kAppearanceTexts[static_cast<size_t>(appearance)]; }

std::optional<PanelCorner> panel_corner_from_text(std::string_view text) {
  for (size_t i = 0; i < kCornerTexts.size(); ++i)
    if (kCornerTexts[i] == text) return static_cast<PanelCorner>(i);
  return std::nullopt;
}

std::optional<Appearance> appearance_from_text(std::string_view text) {
  for (size_t i = 0; i < kAppearanceTexts.size(); ++i)
    if (kAppearanceTexts[i] == text) return static_cast<Appearance>(i);
  return std::nullopt;
}

// The JSON mappings of the records: written as ordered JSON (the key order is the file's), read from the
// parsed file. Reading keeps the default of a missing key and throws on a value of the wrong type.

void to_json(ordered_json& j, PanelCorner corner) { j = to_text(corner); }
void from_json(const json& j, PanelCorner& corner) {
  auto value = panel_corner_from_text(j.get_ref<const std::string&>());
  if (!value) throw UnknownText("panel_corner");
  corner = *value;
}

void to_json(ordered_json& j, Appearance appearance) { j = to_text(appearance); }
void from_json(const json& j, Appearance& appearance) {
  auto value = appearance_from_text(j.get_ref<const std::string&>());
  if (!value) throw UnknownText("appearance");
  appearance = *value;
}

void to_json(ordered_json& j, const AccountPreferences& a) {
  j = ordered_json{{"stop_when_call_ends", a.stop_when_call_ends},
                   {"ignored_call_apps", a.ignored_call_apps},
                   {"notes_after_meeting", a.notes_after_meeting},
                   {"ask_include_screen", a.ask_include_screen}};
}
void from_json(const json& j, AccountPreferences& a) {
  if (!j.is_object()) throw json::type_error::create(302, "an account's settings must be an object", &j);
  read_if_present(j, "stop_when_call_ends", a.stop_when_call_ends);
  read_if_present(j, "ignored_call_apps", a.ignored_call_apps);
  read_if_present(j, "notes_after_meeting", a.notes_after_meeting);
  read_if_present(j, "ask_include_screen", a.ask_include_screen);
}

// The settings' keys sit in the file's top-level object, after "login_item_default_applied": to_json adds
// them to `j` as it is.
void to_json(ordered_json& j, const Preferences& p) {
  j["panel_corner"] = p.panel_corner;
  j["panel_hidden_from_share"] = p.panel_hidden_from_share;
  j["panel_shortcuts"] = p.panel_shortcuts;
  j["appearance"] = p.appearance;
  j["record_audio_every_meeting"] = p.record_audio_every_meeting;
  j["setup_reviewed"] = p.setup_reviewed;
  j["accounts"] = p.accounts;  // by ascending id
}
void from_json(const json& j, Preferences& p) {
  read_if_present(j, "panel_corner", p.panel_corner);
  read_if_present(j, "panel_hidden_from_share", p.panel_hidden_from_share);
  read_if_present(j, "panel_shortcuts", p.panel_shortcuts);
  read_if_present(j, "appearance", p.appearance);
  read_if_present(j, "record_audio_every_meeting", p.record_audio_every_meeting);
  read_if_present(j, "setup_reviewed", p.setup_reviewed);
  read_if_present(j, "accounts", p.accounts);
}

void to_json(ordered_json& j, const SavedPreferences& saved) {
  j = ordered_json{{"login_item_default_applied", saved.login_item_default_applied}};
  to_json(j, saved.settings);
}
void from_json(const json& j, SavedPreferences& saved) {
  read_if_present(j, "login_item_default_applied", saved.login_item_default_applied);
  from_json(j, saved.settings);
}

std::optional<SavedPreferences> parse_saved_preferences(std::string_view text) {
  // A byte-order mark is a foreign character here (the JSON reader would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ParseWatch watch;
  json::parser_callback_t cb = [&watch](int depth, json::parse_event_t event, json& parsed) {
    return watch.on_event(depth, event, parsed);
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (v.is_discarded() || watch.failed() || !v.is_object()) return std::nullopt;

  try {
    return v.get<SavedPreferences>();
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const UnknownText&) {
    return std::nullopt;
  }
}

std::string preferences_text(const SavedPreferences& saved) {
  ordered_json doc = saved;
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::filesystem::path preferences_path() { return base::app_data_dir() / kPreferencesFileName; }

namespace {

std::mutex& set_aside_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::filesystem::path>& set_aside_name() {
  static std::optional<std::filesystem::path> name;
  return name;
}

// load_preferences_from, telling `aside` the name an unparsable file was set aside under.
SavedPreferences load_noting_set_aside(const std::filesystem::path& path, std::filesystem::path* aside_as) {
  auto text = base::read_file(path);
  // No file (or no folder to hold one): a first run.
  if (!text && (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory))
    return {};
  if (text) {
    if (auto saved = parse_saved_preferences(*text)) return *saved;
  }
  // A file that exists but cannot be read as settings: the user had settings, so the one-time defaults
  // (start at login) count as applied. An unparsable file is kept under another name and replaced, so the
  // next start does not meet it (or its absence) again.
  SavedPreferences fresh{.login_item_default_applied = true};
  if (!text) {
    base::log::warn(log_targets::store, "preferences: couldn't read {} ({}); using the defaults",
                    path.filename().string(), text.error().message());
    return fresh;
  }
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto aside = path.parent_path() / fmt::format("preferences-unreadable-{}.json", now_ms);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    base::log::warn(log_targets::store,
                    "preferences: {} is unreadable and couldn't be set aside ({}); using the defaults",
                    path.filename().string(), ec.message());
    return fresh;
  }
  base::log::warn(log_targets::store, "preferences: {} was unreadable; kept as {}, using the defaults",
                  path.filename().string(), aside.string());
  if (aside_as) *aside_as = aside;
  prune_set_aside(path.parent_path(), "preferences-unreadable-", ".json");
  if (auto saved = save_preferences_to(path, fresh); !saved)
    base::log::warn(log_targets::store, "preferences: couldn't write {}: {}", path.filename().string(),
                    saved.error().message());
  return fresh;
}

}  // namespace

SavedPreferences load_preferences_from(const std::filesystem::path& path) {
  return load_noting_set_aside(path, nullptr);
}

SavedPreferences load_preferences() {
  std::filesystem::path aside;
  SavedPreferences saved = load_noting_set_aside(preferences_path(), &aside);
  if (!aside.empty()) {
    std::lock_guard g(set_aside_mutex());
    set_aside_name() = aside;
  }
  return saved;
}

std::optional<std::filesystem::path> preferences_set_aside() {
  std::lock_guard g(set_aside_mutex());
  return set_aside_name();
}

std::expected<void, std::error_code> save_preferences_to(const std::filesystem::path& path,
                                                         const SavedPreferences& saved) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return base::write_file_atomic(path, preferences_text(saved));
}

std::expected<void, std::error_code> save_preferences(const SavedPreferences& saved) {
  return save_preferences_to(preferences_path(), saved);
}

}  // namespace brunq::store
