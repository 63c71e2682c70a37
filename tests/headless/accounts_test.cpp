// The account roster command end to end: brunq-headless against the stand-in service, sessions seeded in the
// test credentials folder and accounts.json in the program's data folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/accounts_file.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"
#include "support/headless.h"

namespace brunq::test {
namespace {

constexpr const char* kAppId = "io.brunq.desktop";

class HeadlessAccounts : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(); }

  // A program with these sessions: the active one (if any) and parked ones, in accounts.json order.
  void launch(std::optional<std::string> active, const std::vector<std::string>& parked) {
    app_.emplace(Headless::Options{.env = {{"BRUNQ_API_URL", standin_.base_url()}}, .start = false});
    auto store = api::make_file_secret_store(app_->home() / "credentials.json");
    auto put = [&](const api::CredentialEntry& entry, const std::string& user) {
      auto pair = standin_.issue_session(user);
      ASSERT_TRUE(store->write(entry, api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
      tokens_[user] = api::Tokens{pair.access_token, pair.refresh_token};
    };
    if (active) put(api::CredentialEntry{kAppId, "session"}, *active);
    api::SavedAccounts saved;
    for (const auto& user : parked) {
      put(api::parked_entry(kAppId, user), user);
      saved.parked.emplace_back(user, user + "@example.com");
    }
    if (!parked.empty()) api::save_saved_accounts(app_->app_data_dir() / "accounts.json", saved);
    app_->start();
  }

  standin::Standin standin_;
  std::optional<Headless> app_;
  std::map<std::string, api::Tokens> tokens_;
};

TEST_F(HeadlessAccounts, SignedOutWithNothingParked) {
  launch(std::nullopt, {});
  const auto id = app_->send_invoke("accounts");
  app_->answer(id);
  bool found = false;
  for (const auto& line : app_->line_texts())
    if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
      found = true;
      EXPECT_EQ(line, "{\"id\":" + std::to_string(id) +
                          R"(,"ok":{"accounts":[],"add_account_unavailable_reason":null,"adding_account":false,)"
                          R"("can_add_account":true}})");
    }
  EXPECT_TRUE(found);
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_EQ(app_->finish(), 0);
}

// A parked account missing from the device list is asked itself, then linked in the background with its own
// session; the next roster finds it in the device list and asks nothing of its own.
TEST_F(HeadlessAccounts, AParkedAccountIsLinkedOnceAndThenListed) {
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "active"}, {"email", "a@example.com"}}}}}}),
                 standin::Auth::access);
  standin_.route("GET", "/v1/organizations",
                 standin::Reply::with_json(200, {{"data", json::array({{{"id", "o"}}})}}), standin::Auth::refresh);
  launch("active", {"p1"});

  auto first = app_->invoke("accounts");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["accounts"][1]["signed_in"], true);
  EXPECT_EQ((*first)["accounts"][1]["organizations"], json::array({{{"id", "o"}}}));
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  EXPECT_EQ(standin_.requests("POST", "/v1/auth/device/sessions")[0].bearer(), tokens_["p1"].access_token);

  standin_.clear_log();
  auto second = app_->invoke("accounts");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["accounts"][1]["organizations"], json::array({{{"id", "org-demo"}, {"name", "Demo workspace"}}}));
  std::vector<std::string> sent;
  for (auto& r : standin_.requests()) sent.push_back(r.method + " " + r.path);
  EXPECT_EQ(sent, std::vector<std::string>({"GET /v1/state", "GET /v1/organizations", "GET /v1/auth/device/accounts"}));
  EXPECT_EQ(app_->finish(), 0);
}

}  // namespace
}  // namespace brunq::test
