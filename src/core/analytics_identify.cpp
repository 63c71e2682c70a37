/*
 * Passes one sign-in or sign-out on to error reporting, the sign-in slots and analytics; the
 * active user id is written last, so the e-mail and workspace writes come before a new id can be
 * read.
 */
#include "core/analytics_identify.h"

#include "analytics/analytics.h"
#include "core/app_state.h"

namespace brunq::core {

namespace {
void store(base::Poisonable<std::optional<std::string>>& slot, const std::optional<std::string>& value) {
  if (auto g = slot.lock()) **g = value;
}
}  // namespace

void analytics_identify(AppState& state, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& organization_id, const std::optional<std::string>& email) {
  // An empty std::function throws when called, hence the test.
  if (state.error_reporting_user) state.error_reporting_user(user_id);
  store(state.sign_in.email, email);
  store(state.sign_in.organization_id, organization_id);
  analytics::identify(state.analytics, user_id, organization_id);
  store(state.sign_in.user_id, user_id);
}

}  // namespace brunq::core
