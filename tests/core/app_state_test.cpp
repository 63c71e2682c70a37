#include "core/app_state.h"

#include <gtest/gtest.h>

namespace brunq::core {
namespace {

std::unique_ptr<AppState> fresh_state() {
  return std::make_unique<AppState>(app_config(), nullptr, analytics_key_for(app_config().environment));
}

TEST(AppState, StartsEmpty) {
  auto s = fresh_state();
  EXPECT_EQ(active_user_id(*s), std::nullopt);
  EXPECT_EQ(current_organization_id(*s), std::nullopt);
  EXPECT_FALSE(s->store.is_set());
  EXPECT_EQ(s->local_store(), nullptr);
  auto pending = s->sign_in.pending.lock();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(**pending);
}

TEST(AppState, AnalyticsKeyFollowsTheEnvironment) {
  EXPECT_EQ(analytics_key_for(Environment::development), std::nullopt);
  for (auto env : {Environment::staging, Environment::production}) {
    auto key = analytics_key_for(env);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->empty());
  }
  EXPECT_NE(analytics_key_for(Environment::staging), analytics_key_for(Environment::production));
  // This build is a development one: no key in its state.
  EXPECT_EQ(fresh_state()->analytics.project_key, std::nullopt);
}

TEST(AppState, PoisonedIdentitySlotsReadAsNone) {
  auto s = fresh_state();
  **s->sign_in.user_id.lock() = "user-1";
  **s->sign_in.organization_id.lock() = "org-1";
  EXPECT_EQ(active_user_id(*s), "user-1");
  EXPECT_EQ(current_organization_id(*s), "org-1");
  // A holder that fails inside poisons the lock.
  try {
    auto g = s->sign_in.user_id.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  s->sign_in.organization_id.poison();
  EXPECT_EQ(active_user_id(*s), std::nullopt);
  EXPECT_EQ(current_organization_id(*s), std::nullopt);
}

}  // namespace
}  // namespace brunq::core
