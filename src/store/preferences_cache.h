// One process-wide copy of the settings, and the locks around it and around the file.
//
// Lock order: preferences_load_lock() before the cache lock. The cache lock is never held across file
// access or while waiting for the load lock. Neither is held while waiting on the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "store/preferences.h"

namespace brunq::store {

// Held from the load to the cache store by every load-change-save of "preferences.json", and by a cache
// miss while it reads the file.
std::mutex& preferences_load_lock();

// A copy of the settings; reads the file only when the cache is empty (or its lock poisoned).
Preferences current_preferences();
// Replaces the cached settings (a writer calls it with what it saved, still holding the load lock).
void cache_preferences(const Preferences& settings);

// The account's settings: a copy of its entry, or the defaults (never adds an entry).
AccountPreferences account_preferences_for(const std::map<std::string, AccountPreferences>& accounts,
                                           const std::optional<std::string>& user_id);
// The given user's settings under the current preferences (none: the defaults).
AccountPreferences account_preferences(const std::optional<std::string>& user_id);

// What the pages see: the six settings and "account" (the given user's settings); never "accounts".
nlohmann::json preferences_payload(const Preferences& settings, const std::optional<std::string>& user_id);
nlohmann::json account_preferences_json(const AccountPreferences& account);

// The writer sequence for other modules (window events, launch at login, shortcuts): under the load lock,
// loads the file, lets `change` edit the record, saves it when it differs and caches the settings.
// `cache` false is for writers that change only `login_item_default_applied`. When the file cannot be
// written, `save_error` says why and `after` is `before`: the change did not happen.
struct PreferencesChange {
  SavedPreferences before;
  SavedPreferences after;
  std::optional<std::error_code> save_error;
  bool changed() const { return !(before == after); }
};
PreferencesChange change_preferences(const std::function<void(SavedPreferences&)>& change, bool cache = true);

// Tests: empty the cache and mend its lock; break the lock as a failing holder would.
void reset_preferences_cache_for_tests();
void poison_preferences_cache_for_tests();

}  // namespace brunq::store
