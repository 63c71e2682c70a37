/*
 * Builds the shared application state, reads its sign-in slots for callers and picks the analytics
 * key for an environment, a test setting going before the environment's own key.
 */
#include "core/app_state.h"

#include <cstdlib>

#include "api/api_client.h"
#include "base/build_config.h"
#include "base/test_settings.h"
#include "store/store.h"

namespace brunq::core {

AppState::AppState(AppConfig config_, std::shared_ptr<api::ApiClient> api_client_,
                   std::optional<std::string> analytics_key)
    : config(std::move(config_)), api_client(std::move(api_client_)), analytics(std::move(analytics_key)) {}

AppState::~AppState() = default;

namespace {
std::optional<std::string> read_slot(base::Poisonable<std::optional<std::string>>& slot) {
  // The text is copied while the guard is held, so callers get their own value and hold no lock; a
  // poisoned slot reads the same as an empty one.
  auto g = slot.lock();
  if (!g) return std::nullopt;
  return **g;
}
}  // namespace

std::optional<std::string> active_user_id(AppState& state) { return read_slot(state.sign_in.user_id); }
std::optional<std::string> current_organization_id(AppState& state) {
  return read_slot(state.sign_in.organization_id);
}

std::optional<std::string> analytics_key_for(Environment env) {
  // Test builds may carry a dummy key, so a development test build records and sends events.
  if (auto key = base::test_setting("BRUNQ_TEST_ANALYTICS_KEY")) return key;
  switch (env) {
    case Environment::development: return std::nullopt;
    case Environment::staging: return std::string(base::build::kAnalyticsKeyStaging);
    case Environment::production: return std::string(base::build::kAnalyticsKeyProduction);
  }
  // Reached only when env holds a value other than the three enumerators.
  return std::nullopt;
}

}  // namespace brunq::core
