/*
 * Serves the settings from one in-memory copy and falls back to the file when that copy is empty
 * or its lock is poisoned. Writers go through change_preferences, which loads, edits, saves and
 * re-caches under the load lock, so later reads find the new values in memory. The account lookup
 * and the JSON builders work on plain values and take no lock themselves.
 */
#include "store/preferences_cache.h"

#include <memory>

#include "base/poisonable.h"

namespace brunq::store {

namespace {

using json = nlohmann::json;
using Cache = base::Poisonable<std::optional<Preferences>>;

std::unique_ptr<Cache>& cache_slot() {
  static std::unique_ptr<Cache> cache = std::make_unique<Cache>();
  return cache;
}
Cache& cache() { return *cache_slot(); }

}  // namespace

std::mutex& preferences_load_lock() {
  static std::mutex lock;
  return lock;
}

Preferences current_preferences() {
  {
    // The inner block drops the cache lock before the load lock is awaited. A writer takes the two
    // in the opposite order, so holding on here could deadlock.
    auto g = cache().lock();
    if (g && (*g)->has_value()) return ***g;
  }
  // Held through the cache store below: otherwise a writer could save and cache newer settings
  // after this read, and the older ones would overwrite them.
  std::lock_guard load(preferences_load_lock());
  Preferences loaded = load_preferences().settings;
  if (auto g = cache().lock()) **g = loaded;
  return loaded;
}

void cache_preferences(const Preferences& settings) {
  if (auto g = cache().lock()) **g = settings;
}

AccountPreferences account_preferences_for(const std::map<std::string, AccountPreferences>& accounts,
                                           const std::optional<std::string>& user_id) {
  if (user_id) {
    if (auto it = accounts.find(*user_id); it != accounts.end()) return it->second;
  }
  return AccountPreferences{};
}

AccountPreferences account_preferences(const std::optional<std::string>& user_id) {
  return account_preferences_for(current_preferences().accounts, user_id);
}

json account_preferences_json(const AccountPreferences& a) {
  return json{{"stop_when_call_ends", a.stop_when_call_ends},
              {"ignored_call_apps", a.ignored_call_apps},
              {"notes_after_meeting", a.notes_after_meeting},
              {"ask_include_screen", a.ask_include_screen}};
}

json preferences_payload(const Preferences& p, const std::optional<std::string>& user_id) {
  return json{{"panel_corner", to_text(p.panel_corner)},
              {"panel_hidden_from_share", p.panel_hidden_from_share},
              {"panel_shortcuts", p.panel_shortcuts},
              {"appearance", to_text(p.appearance)},
              {"record_audio_every_meeting", p.record_audio_every_meeting},
              {"setup_reviewed", p.setup_reviewed},
              {"account", account_preferences_json(account_preferences_for(p.accounts, user_id))}};
}

// `change` runs with the load lock held and that mutex is not recursive, so it must not call
// change_preferences or current_preferences.
PreferencesChange change_preferences(const std::function<void(SavedPreferences&)>& change, bool cache) {
  std::lock_guard load(preferences_load_lock());
  PreferencesChange result;
  result.before = load_preferences();
  result.after = result.before;
  change(result.after);
  if (result.changed()) {
    if (auto saved = save_preferences(result.after); !saved) {
      // Nothing changed: memory keeps what the file keeps.
      result.save_error = saved.error();
      result.after = result.before;
    }
  }
  // Also reached after a failed save or an edit without effect; `after` then equals the loaded
  // record, so the cache takes what the file gave.
  if (cache) cache_preferences(result.after.settings);
  return result;
}

void reset_preferences_cache_for_tests() { cache_slot() = std::make_unique<Cache>(); }
void poison_preferences_cache_for_tests() { cache().poison(); }

}  // namespace brunq::store
