// The parked account client and the account roster against the stand-in service, with an in-process secret
// store and a real accounts file in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "api/account_roster.h"
#include "api/accounts_file.h"
#include "api/device_sessions.h"
#include "api/locks.h"
#include "api/parked_client.h"
#include "api/token_claim.h"
#include "client_fixture.h"
#include "support/temp_dir.h"

namespace brunq::api::testing {
namespace {

using nlohmann::json;
using standin::Auth;
using standin::Reply;
using namespace std::chrono_literals;

class ParkedTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Comes after the base has swapped in the empty store, so that no device key from an earlier
    // test is carried into this one.
    forget_device_key_for_tests();
  }

  // A parked account with a session the stand-in issued (or none), recorded in accounts.json in call order.
  Tokens park(const std::string& user, bool with_tokens = true) {
    Parked p{user, user + "@example.com", "First " + user, std::nullopt, "org-" + user};
    auto saved = load_saved_accounts(file());
    saved.parked.push_back(p);
    save_saved_accounts(file(), saved);
    auto pair = standin_.issue_session(user);
    Tokens t{pair.access_token, pair.refresh_token};
    if (with_tokens) store_session(parked_entry(kApp, user), t);
    return t;
  }

  // Links a session to this device through the stand-in's own route.
  void link(const Tokens& tokens) {
    auto c = client();
    ASSERT_TRUE(run(link_device_session(*c, std::string(kApp), tokens, false)));
  }

  std::filesystem::path file() const { return dir_ / "accounts.json"; }

  std::expected<json, ApiError> roster(bool recording = false) {
    RosterSources s;
    s.client = client();
    s.app_id = std::string(kApp);
    s.accounts_file = file();
    s.recording = recording;
    // Only notes the user, so nothing is linked behind a test's back. The mutex is there because
    // the roster runs on the runtime's threads.
    s.spawn_link = [this](const std::string& user) {
      std::lock_guard g(spawned_mutex_);
      spawned_.push_back(user);
    };
    return run(account_roster(std::move(s)));
  }

  std::vector<std::string> spawned() {
    std::lock_guard g(spawned_mutex_);
    return spawned_;
  }

  // "METHOD path" of every request since the log was last cleared.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (auto& r : standin_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  test::TempDir dir_;
  std::mutex spawned_mutex_;
  std::vector<std::string> spawned_;
};

json organizations() { return json::array({{{"id", "org-demo"}, {"name", "Demo workspace"}}}); }

// The two routes want different tokens: /state the access token and /organizations the refresh
// token. The absent "last_name" must come out of the roster as null, and "extra" must not come out
// at all.
void route_state(standin::Standin& s) {
  s.route("GET", "/v1/state",
          Reply::with_json(200, {{"data",
                                  {{"user", {{"id", "active"}, {"email", "a@example.com"}, {"first_name", "Ann"}}},
                                   {"organization", {{"id", "org-a"}}},
                                   {"extra", 1}}}}),
          Auth::access);
  s.route("GET", "/v1/organizations", Reply::with_json(200, {{"data", organizations()}}), Auth::refresh);
}

TEST_F(ParkedTest, SignedOutWithNothingParkedSendsNothing) {
  for (bool recording : {false, true}) {
    auto r = roster(recording);
    ASSERT_TRUE(r) << r.error().message;
    // nlohmann's default object keeps its keys sorted, so the whole text can be compared. Of the
    // two runs, the one with recording on expects "can_add_account" to be false.
    EXPECT_EQ(r->dump(), std::string(R"({"accounts":[],"add_account_unavailable_reason":null,"adding_account":false,)") +
                             (recording ? R"("can_add_account":false})" : R"("can_add_account":true})"));
  }
  EXPECT_TRUE(standin_.requests().empty());
}

TEST_F(ParkedTest, SignedOutAsksEachParkedAccountWithItsOwnRefreshToken) {
  route_state(standin_);
  auto a = park("pa");
  park("pb", /*with_tokens=*/false);
  update_saved_accounts(file(), [](SavedAccounts& s) { s.adding = Adding{std::nullopt, "new@example.com"}; });

  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  // One request for two accounts: pb has no session to ask with, and with nobody signed in neither
  // /state nor the device list is asked.
  EXPECT_EQ(sent(), std::vector<std::string>({"GET /v1/organizations"}));
  EXPECT_EQ(standin_.requests()[0].bearer(), a.refresh_token);
  EXPECT_EQ(standin_.requests()[0].header("X-Device-Key"), std::nullopt);
  EXPECT_EQ((*r)["adding_account"], true);
  const json& accounts = (*r)["accounts"];
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0], json({{"active", false}, {"email", "pa@example.com"}, {"first_name", "First pa"},
                               {"last_name", nullptr}, {"organization_id", "org-pa"},
                               {"organizations", organizations()}, {"signed_in", true}, {"user_id", "pa"}}));
  EXPECT_EQ(accounts[1]["signed_in"], false);
  EXPECT_EQ(accounts[1]["organizations"], json::array());
  // The device list was never asked, so the answering account is linked in the background.
  EXPECT_EQ(spawned(), std::vector<std::string>({"pa"}));
}

TEST_F(ParkedTest, AccountsKnownToTheDeviceCostNoRequestOfTheirOwn) {
  route_state(standin_);
  sign_in("active");
  // Linked before the log is cleared, so that the requests checked below are the roster's own.
  for (const char* user : {"p1", "p2", "p3"}) link(park(user));
  standin_.clear_log();

  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  // Three requests serve four accounts: the first two are for the active account, and the device
  // list covers p1, p2 and p3.
  EXPECT_EQ(sent(), std::vector<std::string>({"GET /v1/state", "GET /v1/organizations", "GET /v1/auth/device/accounts"}));
  const std::string orgs = R"([{"id":"org-demo","name":"Demo workspace"}])";
  std::string expected = R"({"accounts":[{"active":true,"email":"a@example.com","first_name":"Ann","last_name":null,)"
                         R"("organization_id":"org-a","organizations":)" + orgs +
                         R"(,"signed_in":true,"user_id":"active"})";
  for (const char* user : {"p1", "p2", "p3"})
    expected += std::string(R"(,{"active":false,"email":")") + user + R"(@example.com","first_name":"First )" + user +
                R"(","last_name":null,"organization_id":"org-)" + user + R"(","organizations":)" + orgs +
                R"(,"signed_in":true,"user_id":")" + user + R"("})";
  expected += R"(],"add_account_unavailable_reason":null,"adding_account":false,"can_add_account":true})";
  EXPECT_EQ(r->dump(), expected);
  EXPECT_TRUE(spawned().empty());
}

// The device list decides for the accounts it names: "signed_in" false only when exactly false, the
// organizations copied (null when absent), the first of two elements with one session id.
TEST_F(ParkedTest, DeviceElementsDescribeTheirAccounts) {
  route_state(standin_);
  sign_in("active");
  const Tokens t_false = park("f"), t_null = park("n"), t_absent = park("x"), t_twice = park("d");
  // The roster matches a device element to an account by this claim of its refresh token, not by
  // user id.
  auto sid = [](const Tokens& t) { return *token_claim(t.refresh_token, "sid"); };
  json elements = json::array({
      "not an object",
      {{"session_id", 7}, {"signed_in", false}},
      {{"session_id", sid(t_false)}, {"signed_in", false}, {"organizations", {"o1"}}},
      {{"session_id", sid(t_null)}, {"signed_in", nullptr}, {"organizations", {{"k", 1}}}},
      {{"session_id", sid(t_absent)}},
      {{"session_id", sid(t_twice)}, {"signed_in", false}, {"organizations", "first"}},
      {{"session_id", sid(t_twice)}, {"signed_in", true}, {"organizations", "second"}},
  });
  standin_.route("GET", "/v1/auth/device/accounts", Reply::with_json(200, {{"data", {{"accounts", elements}}}}),
                 Auth::access);
  standin_.clear_log();

  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(standin_.count("GET", "/v1/organizations"), 1u);  // the active account's only
  struct Row {
    std::size_t index;
    bool signed_in;
    json organizations;
  };
  // Index 0 is the active account. nlohmann reads {"o1"} as a one-element array and {{"k", 1}} as
  // an object, so the rows cover an array, an object, null and a string, each passed through
  // unchanged.
  const Row rows[] = {{1, false, {"o1"}}, {2, true, {{"k", 1}}}, {3, true, nullptr}, {4, false, "first"}};
  for (const Row& row : rows) {
    const json& account = (*r)["accounts"][row.index];
    EXPECT_EQ(account["signed_in"], row.signed_in) << account;
    EXPECT_EQ(account["organizations"], row.organizations) << account;
  }
  EXPECT_TRUE(spawned().empty());
}

struct LookupCase {
  const char* name;
  // Answers given in order. The "RefusedTwice" case holds one 403 yet expects two requests, so it
  // relies on the last answer being repeated.
  std::vector<Reply> device_replies;
  // Two only when the first answer is 403: the active session is then linked and the list asked
  // once more.
  std::size_t device_gets;
  std::size_t links;             // POST /auth/device/sessions of the active session
  bool link_tasks;               // answering parked accounts get a link task
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LookupCase; without it a failure would print the raw bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class DeviceLookup : public ParkedTest, public ::testing::WithParamInterface<LookupCase> {};

// Every parked account is missing from the device list: each is asked with its own refresh token.
TEST_P(DeviceLookup, ParkedAccountsMissingFromTheListAreAskedThemselves) {
  const LookupCase& c = GetParam();
  route_state(standin_);
  standin_.route("GET", "/v1/organizations", Reply::with_json(200, {{"data", organizations()}}));
  auto active = sign_in("active");
  auto p1 = park("p1"), p2 = park("p2");
  standin_.route("GET", "/v1/auth/device/accounts", c.device_replies);
  standin_.clear_log();

  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(standin_.count("GET", "/v1/auth/device/accounts"), c.device_gets);
  auto links = standin_.requests("POST", "/v1/auth/device/sessions");
  ASSERT_EQ(links.size(), c.links);
  // It is the active session that gets linked here, because the device list is asked for with that
  // session's access token.
  for (auto& l : links) {
    EXPECT_EQ(l.bearer(), active.access_token);
    EXPECT_EQ(l.json, json::object());
  }
  auto asked = standin_.requests("GET", "/v1/organizations");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[1].bearer(), p1.refresh_token);
  EXPECT_EQ(asked[2].bearer(), p2.refresh_token);
  EXPECT_EQ(spawned(), c.link_tasks ? std::vector<std::string>({"p1", "p2"}) : std::vector<std::string>());
  for (std::size_t i = 1; i <= 2; ++i) EXPECT_EQ((*r)["accounts"][i]["signed_in"], true);
}

// The status separates the cases. A 403 leads to one link and one retry, and a second 403 is not
// followed by a third request. A 404 means no link tasks, although the parked accounts still
// answer for themselves. A 500 or a 200 without a usable list gives a single request and still
// leaves the accounts to be linked. The case names end up in the test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeviceLookup,
    ::testing::Values(LookupCase{"Empty", {Reply::with_json(200, {{"data", json::object()}})}, 1, 0, true},
                      LookupCase{"NotAnObject", {Reply::with_json(200, {{"data", "x"}})}, 1, 0, true},
                      LookupCase{"RefusedThenListed",
                                 {Reply::with_json(403, {{"message", "link first"}}),
                                  Reply::with_json(200, {{"data", {{"accounts", json::array()}}}})},
                                 2, 1, true},
                      LookupCase{"RefusedTwice", {Reply::with_json(403, {{"message", "no"}})}, 2, 1, true},
                      LookupCase{"Unsupported", {Reply::with_json(404, {{"message", "no route"}})}, 1, 0, false},
                      LookupCase{"Failing", {Reply::with_json(500, {{"message", "down"}})}, 1, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParkedTest, AParkedAccountRefusedWithUnauthorizedIsSignedOut) {
  route_state(standin_);
  auto active = sign_in("active");
  auto refused = park("refused"), failing = park("failing");
  // Tells the accounts apart by their bearer, so one route gives each its own outcome: 401 for
  // index 1, 500 for index 2 and a list for the active account.
  standin_.route("GET", "/v1/organizations", [&](const standin::LoggedRequest& req) {
    if (req.bearer() == refused.refresh_token) return Reply::with_json(401, {{"message", "gone"}});
    if (req.bearer() == failing.refresh_token) return Reply::with_json(500, {{"message", "down"}});
    return Reply::with_json(200, {{"data", organizations()}});
  });
  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  // Of the two failures only the 401 counts as signed out; a 500 says nothing about the session,
  // so that account stays signed in with an empty list.
  EXPECT_EQ((*r)["accounts"][1]["signed_in"], false);
  EXPECT_EQ((*r)["accounts"][2]["signed_in"], true);
  for (std::size_t i = 1; i <= 2; ++i) EXPECT_EQ((*r)["accounts"][i]["organizations"], json::array());
  EXPECT_TRUE(spawned().empty());
}

TEST_F(ParkedTest, TheActiveAccountsFailuresAreAnsweredOrAbsorbed) {
  sign_in("active");
  park("p1");
  // "/organizations" failing gives []; an answer without "organization" gives null.
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"user", "not an object"}}}}), Auth::access);
  standin_.route("GET", "/v1/organizations", Reply::with_json(503, {{"message", "busy"}}));
  auto r = roster();
  ASSERT_TRUE(r) << r.error().message;
  // A "user" that is not an object yields null for its fields instead of an error, and the account
  // still counts as signed in.
  EXPECT_EQ((*r)["accounts"][0], json({{"active", true}, {"email", nullptr}, {"first_name", nullptr},
                                       {"last_name", nullptr}, {"organization_id", nullptr},
                                       {"organizations", json::array()}, {"signed_in", true}, {"user_id", nullptr}}));

  // "/state" failing is the command's error, and nothing more is asked.
  standin_.route("GET", "/v1/state", Reply::with_json(500, {{"message", "state is down"}, {"error", "down"}}));
  standin_.clear_log();
  auto failed = roster();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{"state is down", "down", 500}));
  EXPECT_EQ(sent(), std::vector<std::string>({"GET /v1/state"}));
}

// ---- the parked client ----------------------------------------------------------------------------------

TEST_F(ParkedTest, NoClientForAnAccountWithoutRecordOrCredential) {
  // Each name fails in its own way: "gone" has a record but no credential, "unlisted" a credential
  // but no record, and "GONE" was never set up under that spelling.
  park("gone");
  delete_credential(parked_entry(kApp, "gone"));
  store_session(parked_entry(kApp, "unlisted"), Tokens{"a", "r"});
  for (const char* user : {"gone", "unlisted", "GONE"}) {
    auto parked = run(parked_account_client(client(), std::string(kApp), user, file()));
    EXPECT_FALSE(parked) << user;
    // The guard that try_lock returns is a temporary, dropped at the end of the statement, so the
    // check itself leaves the lock free.
    EXPECT_TRUE(account_lock(user)->try_lock().owns()) << user;  // released again
  }
}

TEST_F(ParkedTest, OverlappingCallsForOneAccountRunOneAfterTheOther) {
  park("p1");
  auto first = run(parked_account_client(client(), std::string(kApp), "p1", file()));
  ASSERT_TRUE(first);
  EXPECT_FALSE(account_lock("p1")->try_lock().owns());
  // Started, not run: waiting here for the result would block for good, as the first guard is
  // still held by this test.
  auto second = start(parked_account_client(client(), std::string(kApp), "p1", file()));
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  // The guard outlives the client and may be released on any thread.
  first->client.reset();
  // Released on a thread that did not take it, which a thread-owned lock such as std::mutex would
  // not allow.
  std::thread([guard = std::move(first->guard)]() mutable { guard.release(); }).join();
  auto got = second.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->guard.owns());
}

TEST_F(ParkedTest, AParkedClientRefreshesIntoItsOwnEntry) {
  const Tokens active = sign_in("active");
  const Tokens parked_tokens = park("p1");
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"ok", true}}}}), Auth::access);
  // Makes the parked access token stale, so /state refuses it and the client has to refresh before
  // it gets an answer.
  standin_.expire_access_tokens();
  auto main = client();
  // Set on the main client only; the refresh checked below must carry it, so the parked client has
  // to take its locale from there.
  main->set_client_locale("fr");

  auto parked = run(parked_account_client(main, std::string(kApp), "p1", file()));
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->client->credential_entry(), parked_entry(kApp, "p1"));
  auto answer = run(parked->client->get_json("/state"));
  ASSERT_TRUE(answer) << answer.error().message;

  auto refresh = standin_.requests("POST", "/v1/auth/refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].bearer(), parked_tokens.refresh_token);
  EXPECT_EQ(refresh[0].header("X-Brunq-Locale"), "fr");
  auto stored = load_session(parked_entry(kApp, "p1"));
  ASSERT_TRUE(stored);
  // The refresh replaced the stored pair, yet "sub" still names p1. The active session must stay
  // as it was, both in the store and in the main client, or a parked refresh would overwrite the
  // active login.
  EXPECT_NE(*stored, parked_tokens);
  EXPECT_EQ(token_claim(stored->refresh_token, "sub"), "p1");
  EXPECT_EQ(load_session(entry()), active);
  EXPECT_EQ(run(main->session_tokens()), active);
}

TEST_F(ParkedTest, TheLinkTaskLinksTheParkedSessionUnderItsLock) {
  sign_in("active");
  const Tokens parked_tokens = park("p1");
  run(link_parked_session_task(client(), std::string(kApp), "p1", file()));
  auto links = standin_.requests("POST", "/v1/auth/device/sessions");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].bearer(), parked_tokens.access_token);
  EXPECT_EQ(links[0].json, json::object());
  EXPECT_TRUE(links[0].header("X-Device-Key").has_value());
  EXPECT_TRUE(account_lock("p1")->try_lock().owns());

  // The stand-in now lists that session for this device.
  auto c = client();
  auto key = device_key(kApp);
  ASSERT_TRUE(key);
  // Sent with the active account's access token and the device key the task used; the list belongs
  // to that key, so another one would not show the link.
  auto listed = run(c->send_with_device_key(Method::Get, "/auth/device/accounts", std::nullopt, AuthMode::Access,
                                            *key, std::nullopt));
  ASSERT_TRUE(listed) << listed.error().message;
  // One entry, not two: the active session was never linked to this device.
  ASSERT_EQ((*listed)["accounts"].size(), 1u);
  EXPECT_EQ((*listed)["accounts"][0]["session_id"], token_claim(parked_tokens.refresh_token, "sid"));
  EXPECT_EQ((*listed)["accounts"][0]["signed_in"], true);
}

}  // namespace
}  // namespace brunq::api::testing
