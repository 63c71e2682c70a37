/*
 * Checks the state a process starts with and the notices made from opening the library. The
 * AppState tests build a fresh state from app_config() and read its slots through locks that can
 * be poisoned, along with the analytics key chosen by environment. The StartNotices test feeds
 * library openings in and compares the JSON before and after dismissal.
 */
#include "core/app_state.h"
#include "core/start_notices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace brunq::core {
namespace {

std::unique_ptr<AppState> fresh_state() {
  // The key comes from the same environment the config carries, so the two arguments agree.
  return std::make_unique<AppState>(app_config(), nullptr, analytics_key_for(app_config().environment));
}

TEST(AppState, StartsEmpty) {
  auto s = fresh_state();
  EXPECT_EQ(active_user_id(*s), std::nullopt);
  EXPECT_EQ(current_organization_id(*s), std::nullopt);
  EXPECT_FALSE(s->store.is_set());
  EXPECT_EQ(s->local_store(), nullptr);
  // There are two layers here: locking can fail on a poisoned slot, so that is asserted before the
  // double dereference reaches the guarded optional.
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
    // The guard needs a name to live until the throw; unwinding then destroys it with the
    // exception in flight, which poisons the slot. A temporary would have unlocked before the
    // throw.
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

namespace brunq::core {
namespace {

// Set-aside copies kept over their size limit are told with the library's notice, until dismissed; a start
// without such copies tells nothing of them.
TEST(StartNotices, TellTheCopiesKeptOverTheirLimitWithTheLibrary) {
  struct Case {
    const char* name;
    store::LibraryOpening opening;
    nlohmann::ordered_json library;
  };
  const std::filesystem::path folder = "/data/io.brunq.desktop";
  // The copies total 2^30 + 1 bytes, one byte more than 1024 binary megabytes, and the started
  // megabyte is counted whole: 1025. The folder is the parent of the listed copy.
  const nlohmann::ordered_json kept = {{"megabytes", 1025}, {"folder", folder.string()}};
  const std::vector<Case> cases = {
      {"set aside, within the limit", {.outcome = store::LibraryOutcome::set_aside}, {{"outcome", "set_aside"}}},
      {"set aside, over it",
       {.outcome = store::LibraryOutcome::set_aside,
        .copies_over_limit = {folder / "brunq-unreadable-1.sqlite"},
        .copies_bytes = (std::uintmax_t{1} << 30) + 1},
       {{"outcome", "set_aside"}, {"copies_kept", kept}}},
      {"not migrated, over it",
       {.outcome = store::LibraryOutcome::not_migrated,
        .copies_over_limit = {folder / "brunq-unreadable-1.sqlite"},
        .copies_bytes = (std::uintmax_t{1} << 30) + 1},
       {{"outcome", "not_migrated"}, {"copies_kept", kept}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartNotices notices;
    notices.library(c.opening);
    EXPECT_EQ(notices.to_json()["library"], c.library);
    notices.dismiss();
    EXPECT_EQ(notices.to_json()["library"], nullptr);
  }
}

}  // namespace
}  // namespace brunq::core
