/*
 * Turns a JSON request into a typed change, applies it to the stored settings and announces the
 * result. parse_change checks the whole request before anything is written, so a bad value leaves
 * no partial edit. set_preferences and ignore_call_app both edit through write_change, which runs
 * the edit on a freshly loaded record under the load lock. The effects are called after that lock
 * is released, and only when the settings differ.
 */
#include "store/preferences_change.h"

#include <fmt/format.h>

#include <mutex>

#include "base/json_types.h"
#include "store/preferences_cache.h"

namespace brunq::store {

namespace {

using json = nlohmann::json;

using Failure = std::unexpected<std::string>;

// Three outcomes: an error for a wrong type, an empty optional for an absent or null member (leave
// the setting alone), or the value. The other readers follow the same pattern.
std::expected<std::optional<bool>, std::string> read_bool(const json* v) {
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return Failure(base::invalid_type_text(*v, "a boolean"));
  return std::optional<bool>(v->get<bool>());
}

// Accepts a plain text or an object with one key and a null value, so "dark" and {"dark": null}
// give the same result. `variants` serves the error text alone; `from_text` decides what matches,
// so the two must be kept in step.
template <typename E>
std::expected<std::optional<E>, std::string> read_enum(const json* v, std::optional<E> (*from_text)(std::string_view),
                                                       std::string_view variants) {
  if (!v || v->is_null()) return std::optional<E>();
  auto variant = [&](const std::string& text) -> std::expected<std::optional<E>, std::string> {
    if (auto e = from_text(text)) return std::optional<E>(*e);
    return Failure(fmt::format("unknown variant `{}`, expected one of {}", text, variants));
  };
  if (v->is_string()) return variant(v->get<std::string>());
  if (v->is_object()) {
    // The size check comes first because begin() of an empty object has no member to read.
    if (v->size() != 1) return Failure(base::invalid_type_text(*v, "map with a single key"));
    auto it = v->begin();
    if (!it.value().is_null()) return Failure(base::invalid_type_text(it.value(), "unit variant"));
    return variant(it.key());
  }
  return Failure(base::invalid_type_text(*v, "string or map"));
}

// An empty array is a value, not an absence: [] yields an engaged empty list that clears the
// stored one, while null leaves it as it is. One item that is not a string rejects the whole list.
std::expected<std::optional<std::vector<std::string>>, std::string> read_text_list(const json* v) {
  using R = std::optional<std::vector<std::string>>;
  if (!v || v->is_null()) return R();
  if (!v->is_array()) return Failure(base::invalid_type_text(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return Failure(base::invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return R(std::move(out));
}

// The members of a struct given as an object (by name) or as an array (by position).
std::expected<std::vector<const json*>, std::string> struct_fields(const json& v, std::string_view name,
                                                                   const std::vector<std::string_view>& keys) {
  // The result has one slot per key, in the order of `keys`, and null marks an absent member. The
  // pointers refer into `v`, so it must outlive them. Unknown names in an object are skipped.
  std::vector<const json*> fields(keys.size(), nullptr);
  if (v.is_object()) {
    for (size_t i = 0; i < keys.size(); ++i)
      if (auto it = v.find(keys[i]); it != v.end()) fields[i] = &*it;
    return fields;
  }
  if (v.is_array()) {
    // The array form must have exactly one element per key; null fills a position that is to stay
    // unchanged. For the seven keys of Change, six elements fail as "invalid length 6, expected
    // struct Change with 7 elements" and eight fail as too long.
    if (v.size() < keys.size())
      return Failure(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, keys.size()));
    if (v.size() > keys.size()) return Failure(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (size_t i = 0; i < keys.size(); ++i) fields[i] = &v[i];
    return fields;
  }
  return Failure(base::invalid_type_text(v, fmt::format("struct {}", name)));
}

// The indexes below are positions in this key list, which is also the element order of the array
// form. Reordering the names changes what callers' arrays mean.
std::expected<AccountChange, std::string> parse_account_change(const json& v) {
  auto f = struct_fields(v, "AccountChange",
                         {"stop_when_call_ends", "ignored_call_apps", "notes_after_meeting", "ask_include_screen"});
  if (!f) return Failure(f.error());
  AccountChange out;
  auto stop = read_bool((*f)[0]);
  if (!stop) return Failure(stop.error());
  auto apps = read_text_list((*f)[1]);
  if (!apps) return Failure(apps.error());
  auto notes = read_bool((*f)[2]);
  if (!notes) return Failure(notes.error());
  auto screen = read_bool((*f)[3]);
  if (!screen) return Failure(screen.error());
  out.stop_when_call_ends = *stop;
  out.ignored_call_apps = std::move(*apps);
  out.notes_after_meeting = *notes;
  out.ask_include_screen = *screen;
  return out;
}

constexpr std::string_view kCornerVariants = "`top_left`, `top_right`, `bottom_left`, `bottom_right`";
constexpr std::string_view kAppearanceVariants = "`system`, `light`, `dark`";

// The writer's sequence shared by both changing operations; answers the settings before and after.
template <typename Edit>
std::expected<std::pair<Preferences, Preferences>, std::string> write_change(Edit edit) {
  // The edit sees just-loaded settings rather than the cached copy, so changes saved by other
  // writers in the meantime are kept.
  auto r = change_preferences([&](SavedPreferences& saved) { edit(saved.settings); });
  if (r.save_error) return Failure(fmt::format("couldn't save the settings: {}", r.save_error->message()));
  return std::pair{r.before.settings, r.after.settings};
}

// Either callback may be empty and is then skipped. The event goes out before the panel is
// updated, and its payload carries the account part of `user_id` alone.
void announce(const Preferences& before, const Preferences& after, const std::optional<std::string>& user_id,
              const PreferencesEffects& effects) {
  if (effects.emit) effects.emit(kPreferencesEvent, preferences_payload(after, user_id));
  if (effects.apply_panel) effects.apply_panel(before, after);
}

}  // namespace

std::expected<Change, std::string> parse_change(const json& v) {
  auto f = struct_fields(v, "Change",
                         {"panel_corner", "panel_hidden_from_share", "panel_shortcuts", "appearance",
                          "record_audio_every_meeting", "setup_reviewed", "account"});
  if (!f) return Failure(f.error());
  Change out;
  auto corner = read_enum<PanelCorner>((*f)[0], panel_corner_from_text, kCornerVariants);
  if (!corner) return Failure(corner.error());
  out.panel_corner = *corner;
  // The numbers are positions in the key list above; 0, 3 and 6 are missing because the corner,
  // the appearance and the account need other readers. The first failure ends the parse, so with
  // both "appearance" and "setup_reviewed" wrong, the error is about "setup_reviewed".
  for (auto [index, field] : {std::pair{1, &out.panel_hidden_from_share}, std::pair{2, &out.panel_shortcuts},
                              std::pair{4, &out.record_audio_every_meeting}, std::pair{5, &out.setup_reviewed}}) {
    auto b = read_bool((*f)[index]);
    if (!b) return Failure(b.error());
    *field = *b;
  }
  auto appearance = read_enum<Appearance>((*f)[3], appearance_from_text, kAppearanceVariants);
  if (!appearance) return Failure(appearance.error());
  out.appearance = *appearance;
  // An empty object differs from null here: {} gives an engaged AccountChange with no fields set,
  // while null leaves `account` empty.
  if (const json* a = (*f)[6]; a && !a->is_null()) {
    auto account = parse_account_change(*a);
    if (!account) return Failure(account.error());
    out.account = std::move(*account);
  }
  return out;
}

std::expected<json, std::string> set_preferences(const Change& change, const std::optional<std::string>& user_id,
                                                 const PreferencesEffects& effects) {
  // Runs under the load lock, so the edit must stay free of calls that read or write the
  // preferences. Fields without a value keep what was loaded.
  auto written = write_change([&](Preferences& p) {
    if (change.panel_corner) p.panel_corner = *change.panel_corner;
    if (change.panel_hidden_from_share) p.panel_hidden_from_share = *change.panel_hidden_from_share;
    if (change.panel_shortcuts) p.panel_shortcuts = *change.panel_shortcuts;
    if (change.appearance) p.appearance = *change.appearance;
    if (change.record_audio_every_meeting) p.record_audio_every_meeting = *change.record_audio_every_meeting;
    if (change.setup_reviewed) p.setup_reviewed = *change.setup_reviewed;
    // The lookup below adds an entry for a user who has none. Even an account change without
    // fields then makes the record differ, so it is saved and announced.
    if (change.account && user_id) {
      AccountPreferences& a = p.accounts[*user_id];  // a new entry starts from the defaults
      const AccountChange& c = *change.account;
      if (c.stop_when_call_ends) a.stop_when_call_ends = *c.stop_when_call_ends;
      if (c.ignored_call_apps) a.ignored_call_apps = *c.ignored_call_apps;
      if (c.notes_after_meeting) a.notes_after_meeting = *c.notes_after_meeting;
      if (c.ask_include_screen) a.ask_include_screen = *c.ask_include_screen;
    }
  });
  if (!written) return Failure(written.error());
  const auto& [before, after] = *written;
  // Asking for values already in force is answered with the payload but triggers no event and no
  // panel update.
  if (!(before == after)) announce(before, after, user_id, effects);
  return preferences_payload(after, user_id);
}

void ignore_call_app(const std::optional<std::string>& user_id, std::string_view name,
                     const PreferencesEffects& effects) {
  if (!user_id) return;
  auto written = write_change([&](Preferences& p) {
    auto& apps = p.accounts[*user_id].ignored_call_apps;
    // The comparison is exact, so names differing in case are separate entries. A name already
    // listed leaves the record equal, and nothing is saved or announced.
    if (std::find(apps.begin(), apps.end(), name) == apps.end()) apps.emplace_back(name);
  });
  if (!written) return;  // never fails; the list stays as the file keeps it
  const auto& [before, after] = *written;
  if (!(before == after)) announce(before, after, user_id, effects);
}

}  // namespace brunq::store
