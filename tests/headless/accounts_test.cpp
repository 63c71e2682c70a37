// The account roster command end to end: brunq-headless against the stand-in service, sessions seeded in the
// test credentials folder and accounts.json in the program's data folder.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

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
  void launch(std::optional<std::string> active, const std::vector<std::string>& parked,
              std::optional<api::Adding> adding = std::nullopt) {
    std::string url = api_url_.empty() ? standin_.base_url() : api_url_;
    app_.emplace(Headless::Options{.env = {{"BRUNQ_API_URL", url}}, .start = false});
    store_ = api::make_file_secret_store(app_->home() / "credentials.json");
    auto put = [&](const api::CredentialEntry& entry, const std::string& user) {
      auto pair = standin_.issue_session(user);
      ASSERT_TRUE(store_->write(entry, api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
      tokens_[user] = api::Tokens{pair.access_token, pair.refresh_token};
    };
    if (active) put(api::CredentialEntry{kAppId, "session"}, *active);
    api::SavedAccounts saved;
    for (const auto& user : parked) {
      put(api::parked_entry(kAppId, user), user);
      saved.parked.emplace_back(user, user + "@example.com");
    }
    saved.adding = std::move(adding);
    if (!parked.empty() || saved.adding) api::save_saved_accounts(accounts_file(), saved);
    app_->start();
  }

  std::filesystem::path accounts_file() const { return app_->app_data_dir() / "accounts.json"; }
  bool has_entry(const std::string& name) const { return store_->read(api::CredentialEntry{kAppId, name}).has_value(); }

  standin::Standin standin_;
  std::string api_url_;  // empty: the stand-in's
  std::optional<Headless> app_;
  std::shared_ptr<api::SecretStore> store_;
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

// "METHOD path" and bearer of every request the stand-in logged.
std::vector<std::string> sent_with_bearers(const standin::Standin& s, const std::map<std::string, api::Tokens>& tokens) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) {
    std::string who = "-";
    for (const auto& [user, t] : tokens) {
      if (r.bearer() == t.refresh_token) who = user + " refresh";
      if (r.bearer() == t.access_token) who = user + " access";
    }
    out.push_back(r.method + " " + r.path + " " + who);
  }
  return out;
}

std::vector<std::string> log_messages(const Headless& app, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& l : app.logs())
    if (l["target"] == target) out.push_back(l["message"]);
  return out;
}

TEST_F(HeadlessAccounts, SignOutAllEndsTheDeviceThenEachParkedAccountThenTheActiveOne) {
  standin_.route("POST", "/v1/auth/device/sign-out-all", standin::Reply::with_json(200, {{"data", {{"ended", 3}}}}),
                 standin::Auth::refresh);
  standin_.route("POST", "/v1/auth/logout", standin::Reply::with_json(200, {{"data", nullptr}}));
  launch("active", {"p1", "p2"}, api::Adding("p1", "new@example.com"));

  EXPECT_EQ(app_->invoke("sign_out_all"), json(nullptr));
  EXPECT_EQ(sent_with_bearers(standin_, tokens_),
            std::vector<std::string>({"POST /v1/auth/device/sign-out-all active refresh",
                                      "POST /v1/auth/logout p1 refresh", "POST /v1/auth/logout p2 refresh",
                                      "POST /v1/auth/logout active refresh"}));
  EXPECT_EQ(standin_.requests()[0].header("X-Device-Key").value_or("").size(), 43u);
  EXPECT_FALSE(standin_.requests()[1].header("X-Device-Key"));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_FALSE(has_entry("parked:p2"));
  EXPECT_EQ(api::load_saved_accounts(accounts_file()),
            api::SavedAccounts({}, api::Adding("p1", "new@example.com")));
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(log_messages(*app_, "brunq_desktop_lib::device"), std::vector<std::string>({"device: 3 sessions ended"}));
  ASSERT_EQ(app_->events("brunq://account-changed").size(), 1u);
  EXPECT_EQ(app_->events("brunq://account-changed")[0], json({{"event", "brunq://account-changed"}, {"payload", nullptr}, {"to", "*"}}));
}

TEST_F(HeadlessAccounts, SignOutAllWithTheServiceDownStillForgetsEverySessionHere) {
  api_url_ = "http://127.0.0.1:1";  // nothing listens there: every request fails at once
  launch("active", {"p1"});
  EXPECT_EQ(app_->invoke("sign_out_all"), json(nullptr));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_TRUE(api::load_saved_accounts(accounts_file()).parked.empty());
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(log_messages(*app_, "brunq_desktop_lib::device"),
            std::vector<std::string>({"device: sign-out-all not done (0)"}));
  auto parked_log = log_messages(*app_, "brunq_desktop_lib::accounts");
  ASSERT_EQ(parked_log.size(), 1u);
  EXPECT_TRUE(parked_log[0].starts_with("accounts: logout of a parked account: 0: ")) << parked_log[0];
  auto active_log = log_messages(*app_, "brunq_desktop_lib::auth");
  ASSERT_EQ(active_log.size(), 1u);
  EXPECT_TRUE(active_log[0].starts_with("logout: 0: ")) << active_log[0];
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
}

TEST_F(HeadlessAccounts, SigningOutTheActiveAccountByIdSendsNothingAndKeepsIt) {
  launch("active", {"p1"});
  EXPECT_EQ(app_->invoke("sign_out_account", {{"userId", "active"}}), json(nullptr));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(has_entry("session"));
  EXPECT_TRUE(has_entry("parked:p1"));
  EXPECT_EQ(api::load_saved_accounts(accounts_file()).parked.size(), 1u);
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
}

TEST_F(HeadlessAccounts, AnAddThatIsCancelledReturnsToTheAccountItBeganFrom) {
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "active"}, {"email", "a@example.com"}}}}}}),
                 standin::Auth::access);
  launch("active", {"p1"});
  ASSERT_TRUE(app_->invoke("browser_sign_in", {{"provider", "google"}, {"email", nullptr}}));

  EXPECT_EQ(app_->invoke("begin_adding_account", {{"email", "p1@example.com"}}), json(nullptr));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_EQ(app_->invoke("adding_account"), json({{"email", "p1@example.com"}, {"return_email", "a@example.com"}}));

  EXPECT_EQ(app_->invoke("cancel_adding_account"), json(nullptr));
  EXPECT_TRUE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:active"));
  EXPECT_EQ(api::load_saved_accounts(accounts_file()), api::SavedAccounts());
  EXPECT_EQ(app_->invoke("adding_account"), json(nullptr));
  // The browser sign-in begun before the cancel finds nothing pending when it comes back.
  ASSERT_TRUE(app_->control("deep_link", {{"urls", {"io.brunq.desktop://auth?code=late"}}}));
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 0u);
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 2u);
}

}  // namespace
}  // namespace brunq::test
