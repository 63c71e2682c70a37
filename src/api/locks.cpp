/*
 * Both locks live in function-local statics, built once on first use even when the first callers
 * race.
 */
#include "api/locks.h"

#include <map>
#include <string>

namespace brunq::api {

std::mutex& accounts_file_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<base::AsyncMutex> account_lock(std::string_view user_id) {
  static std::mutex registry_lock;
  static std::map<std::string, std::shared_ptr<base::AsyncMutex>, std::less<>> registry;  // only grows
  std::lock_guard g(registry_lock);
  auto it = registry.find(user_id);
  // The key string is built only for a new id; find compares the view directly.
  if (it == registry.end()) it = registry.emplace(std::string(user_id), std::make_shared<base::AsyncMutex>()).first;
  return it->second;
}

}  // namespace brunq::api
