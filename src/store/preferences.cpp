#include "store/preferences.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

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

bool read_bool(const json& obj, std::string_view key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

template <typename E, size_t N>
bool read_enum(const json& obj, std::string_view key, const std::array<std::string_view, N>& texts, E& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i)
    if (texts[i] == s) {
      out = static_cast<E>(i);
      return true;
    }
  return false;
}

bool read_account(const json& obj, AccountPreferences& out) {
  if (!obj.is_object()) return false;
  if (!read_bool(obj, "stop_when_call_ends", out.stop_when_call_ends)) return false;
  if (auto it = obj.find("ignored_call_apps"); it != obj.end()) {
    if (!it->is_array()) return false;
    out.ignored_call_apps.clear();
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      out.ignored_call_apps.push_back(v.get<std::string>());
    }
  }
  if (!read_bool(obj, "notes_after_meeting", out.notes_after_meeting)) return false;
  if (!read_bool(obj, "ask_include_screen", out.ask_include_screen)) return false;
  return true;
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

std::optional<SavedPreferences> parse_saved_preferences(std::string_view text) {
  // A byte-order mark is a foreign character here (the JSON reader would skip it).
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  ParseWatch watch;
  json::parser_callback_t cb = [&watch](int depth, json::parse_event_t event, json& parsed) {
    return watch.on_event(depth, event, parsed);
  };
  json v = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (v.is_discarded() || watch.failed() || !v.is_object()) return std::nullopt;

  SavedPreferences out;
  Preferences& p = out.settings;
  if (!read_bool(v, "login_item_default_applied", out.login_item_default_applied)) return std::nullopt;
  if (!read_enum(v, "panel_corner", kCornerTexts, p.panel_corner)) return std::nullopt;
  if (!read_bool(v, "panel_hidden_from_share", p.panel_hidden_from_share)) return std::nullopt;
  if (!read_bool(v, "panel_shortcuts", p.panel_shortcuts)) return std::nullopt;
  if (!read_enum(v, "appearance", kAppearanceTexts, p.appearance)) return std::nullopt;
  if (!read_bool(v, "record_audio_every_meeting", p.record_audio_every_meeting)) return std::nullopt;
  if (!read_bool(v, "setup_reviewed", p.setup_reviewed)) return std::nullopt;
  if (auto it = v.find("accounts"); it != v.end()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [id, entry] : it->items()) {
      AccountPreferences account;
      if (!read_account(entry, account)) return std::nullopt;
      p.accounts[id] = std::move(account);
    }
  }
  return out;
}

std::string preferences_text(const SavedPreferences& saved) {
  const Preferences& p = saved.settings;
  ordered_json accounts = ordered_json::object();
  for (const auto& [id, a] : p.accounts) {
    accounts[id] = ordered_json{{"stop_when_call_ends", a.stop_when_call_ends},
                                {"ignored_call_apps", a.ignored_call_apps},
                                {"notes_after_meeting", a.notes_after_meeting},
                                {"ask_include_screen", a.ask_include_screen}};
  }
  ordered_json doc = {{"login_item_default_applied", saved.login_item_default_applied},
                      {"panel_corner", to_text(p.panel_corner)},
                      {"panel_hidden_from_share", p.panel_hidden_from_share},
                      {"panel_shortcuts", p.panel_shortcuts},
                      {"appearance", to_text(p.appearance)},
                      {"record_audio_every_meeting", p.record_audio_every_meeting},
                      {"setup_reviewed", p.setup_reviewed},
                      {"accounts", std::move(accounts)}};
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::filesystem::path preferences_path() { return base::app_data_dir() / kPreferencesFileName; }

SavedPreferences load_preferences_from(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text) return {};
  return parse_saved_preferences(*text).value_or(SavedPreferences{});
}

SavedPreferences load_preferences() { return load_preferences_from(preferences_path()); }

void save_preferences_to(const std::filesystem::path& path, const SavedPreferences& saved) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)base::write_file_atomic(path, preferences_text(saved));
}

void save_preferences(const SavedPreferences& saved) { save_preferences_to(preferences_path(), saved); }

}  // namespace brunq::store
