// Parking, restoring, signing out and adding accounts against the stand-in service, with an in-process secret
// store and a real accounts file in a temporary folder. The effects above the service client (event, tray,
// analytics, page cache) are recorded in call order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "api/account_adding.h"
#include "api/account_state.h"
#include "api/account_switch.h"
#include "api/account_services.h"
#include "api/browser_sign_in.h"
#include "api/device_sessions.h"
#include "api/workspaces.h"
#include "api/accounts_file.h"
#include "api/locks.h"
#include "api/session_parking.h"
#include "api/sign_out.h"
#include "client_fixture.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace brunq::api::testing {
namespace {

using nlohmann::json;
using standin::Auth;
using standin::Reply;
using namespace std::chrono_literals;

class AccountOps : public ClientTest {
 protected:
  // The base set-up runs first. Forgetting the device key keeps one that an earlier test loaded in
  // this process from carrying over into the next.
  void SetUp() override {
    ClientTest::SetUp();
    forget_device_key_for_tests();
  }

  // The main client, built once, on whatever "session" holds then.
  std::shared_ptr<ApiClient> main() {
    // The client keeps its own copy of the session, so writing the "session" entry later does not
    // reach it. Tests that store a new session call `client_.reset()` so that the next use builds
    // a client from the stored entry.
    if (!client_) client_ = client();
    return client_;
  }

  // Each call builds a new struct over the same client, file and sign-in state, so two calls in a
  // test work on the same account data. The callbacks hold `this` and must not outlive the
  // fixture.
  AccountServices services() {
    AccountServices s;
    s.client = main();
    s.app_id = std::string(kApp);
    s.accounts_file = file();
    s.sign_in = &sign_in_;
    // The flag is read when the operation asks, not when the struct is built, and it is atomic
    // because the coroutine may run on another thread than the test.
    s.recording = [this]() -> asio::awaitable<bool> { co_return recording_.load(); };
    s.announce = [this] { effect("announce"); };
    s.refresh_tray = [this] { effect("tray"); };
    // Only the user goes into the record; the other two arguments are ignored, so a test cannot
    // tell from the effects which workspace was named.
    s.identify = [this](const std::optional<std::string>& user, const std::optional<std::string>&,
                        const std::optional<std::string>&) { effect("identify " + user.value_or("none")); };
    s.clear_active_user_pages = [this] { effect("clear pages"); };
    return s;
  }

  // The callbacks may come from the threads that run the operations, hence the lock here and in
  // the reader below.
  void effect(std::string what) {
    std::lock_guard g(effects_mutex_);
    effects_.push_back(std::move(what));
  }
  std::vector<std::string> effects() {
    std::lock_guard g(effects_mutex_);
    return effects_;
  }

  // A parked account with a session the stand-in issued (or none), appended to accounts.json.
  Tokens park(const std::string& user, bool with_tokens = true) {
    // The account goes to the end of the list, so parking "a" and then "b" gives the order a, b.
    // Several tests depend on this, since resuming takes the first one.
    auto saved = load_saved_accounts(file());
    saved.parked.emplace_back(user, user + "@example.com");
    save_saved_accounts(file(), saved);
    // A session is issued even when it is not stored. With `with_tokens` false the file then lists
    // an account whose credential is missing, the state that "session is gone" tests need.
    auto pair = standin_.issue_session(user);
    Tokens t{pair.access_token, pair.refresh_token};
    if (with_tokens) store_session(parked_entry(kApp, user), t);
    return t;
  }

  // This reads the secret store, whereas `active_tokens` asks the client for the session it holds
  // in memory. Tests check the active session in both places, because an operation must keep the
  // two in step.
  std::optional<Tokens> parked_tokens(const std::string& user) { return load_session(parked_entry(kApp, user)); }
  std::optional<Tokens> active_tokens() { return run(main()->session_tokens()); }

  std::vector<std::string> parked_ids() {
    std::vector<std::string> ids;
    for (const auto& p : load_saved_accounts(file()).parked) ids.push_back(p.user_id);
    return ids;
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (auto& r : standin_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // `file_` is set only by the full-disk test, which needs the accounts file on its small volume.
  std::filesystem::path file() const { return file_.empty() ? dir_.path() / "accounts.json" : file_; }

  test::TempDir dir_;
  std::filesystem::path file_;  // empty: accounts.json in dir_
  SignInState sign_in_;
  std::atomic<bool> recording_{false};
  std::shared_ptr<ApiClient> client_;
  std::mutex effects_mutex_;
  std::vector<std::string> effects_;
};

// Builds tokens with chosen claims, so that the access and refresh token can name different users
// and a test can show which of the two is read.
Tokens tokens_with(const json& access_claims, const json& refresh_claims) {
  return Tokens{standin::make_token(access_claims), standin::make_token(refresh_claims)};
}

// ---- parking ------------------------------------------------------------------------------------------

TEST_F(AccountOps, ParkingWhileSignedOutTouchesNothing) {
  // There are two layers here: the operation succeeds, and the empty value inside says that nobody
  // was signed in and nothing was parked.
  auto parked = run(park_current_session(services()));
  ASSERT_TRUE(parked);
  EXPECT_EQ(*parked, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(effects().empty());
}

struct ParkCase {
  const char* name;
  Reply state;
  json access_claims;
  std::optional<std::string> id;  // none: "no user"
  Parked record;
};

// The state answer names the user when it has a string id; else the access token's "sub" does (never the
// refresh token's).
TEST_F(AccountOps, ParkingTakesTheUserFromTheStateElseTheAccessToken) {
  // The numeric id 42 is no string, so the id comes from the access token while the email is still
  // taken from the answer. In the same way the last name 5 is left unset. With no id in either
  // place the parking has to fail.
  const std::vector<ParkCase> cases = {
      {"state answers",
       Reply::with_json(200, {{"data",
                               {{"user", {{"id", "u-state"}, {"email", "s@example.com"}, {"first_name", "Ann"},
                                          {"last_name", 5}}},
                                {"organization", {{"id", "org-1"}}}}}}),
       {{"sub", "u-access"}},
       "u-state",
       Parked("u-state", "s@example.com", "Ann", std::nullopt, "org-1")},
      {"state fails", Reply::with_json(500, {{"message", "down"}}), {{"sub", "u-access"}}, "u-access",
       Parked("u-access", "")},
      {"numeric id", Reply::with_json(200, {{"data", {{"user", {{"id", 42}, {"email", "n@example.com"}}}}}}),
       {{"sub", "u-access"}}, "u-access", Parked("u-access", "n@example.com")},
      {"no id anywhere", Reply::with_json(200, {{"data", {{"organization", {{"id", "org-1"}}}}}}),
       {{"sid", "s"}}, std::nullopt, Parked()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    standin_.route("GET", "/v1/state", c.state);
    Tokens tokens = tokens_with(c.access_claims, {{"sub", "u-refresh"}});
    store_session(entry(), tokens);
    // Dropping the client makes `services()` build one on the session stored just above; the old
    // client would still hold the session state of the previous case.
    client_.reset();
    // The file starts with another parked account and an add under way, so the checks below can
    // show that parking puts its record in front and leaves both of these alone.
    save_saved_accounts(file(), SavedAccounts({Parked("other", "o@example.com")}, Adding("x", std::nullopt)));

    auto parked = run(park_current_session(services()));
    // Without an id there is no entry to park under. The session must then stay active, in memory
    // and in the store, or its tokens would be lost.
    if (!c.id) {
      ASSERT_FALSE(parked);
      EXPECT_EQ(parked.error(), (ApiError{"no user", std::nullopt, 0}));
      EXPECT_EQ(active_tokens(), tokens);
      EXPECT_EQ(load_session(entry()), tokens);
      EXPECT_EQ(parked_ids(), std::vector<std::string>({"other"}));
      continue;
    }
    ASSERT_TRUE(parked) << parked.error().message;
    EXPECT_EQ(*parked, c.id);
    EXPECT_EQ(active_tokens(), std::nullopt);
    EXPECT_EQ(load_session(entry()), std::nullopt);
    EXPECT_EQ(parked_tokens(*c.id), tokens);
    auto saved = load_saved_accounts(file());
    ASSERT_EQ(saved.parked.size(), 2u);
    EXPECT_EQ(saved.parked[0], c.record);
    EXPECT_EQ(saved.adding, Adding("x", std::nullopt));
  }
}

TEST_F(AccountOps, ParkingAnAccountParkedBeforeLeavesOneEntryAtTheFront) {
  // The list starts as b, a. Parking "a" again has to move its record to the front with the new
  // email, giving a, b, and not add a third one.
  park("b");
  park("a");
  auto pair = standin_.issue_session("a");
  store_session(entry(), Tokens{pair.access_token, pair.refresh_token});
  standin_.route("GET", "/v1/state",
                 Reply::with_json(200, {{"data", {{"user", {{"id", "a"}, {"email", "new@example.com"}}}}}}),
                 Auth::access);
  auto parked = run(park_current_session(services()));
  ASSERT_TRUE(parked);
  auto saved = load_saved_accounts(file());
  ASSERT_EQ(saved.parked.size(), 2u);
  EXPECT_EQ(saved.parked[0], Parked("a", "new@example.com"));
  EXPECT_EQ(saved.parked[1].user_id, "b");
  // The parked entry now holds the new session; the tokens stored by the earlier `park` call are
  // overwritten.
  EXPECT_EQ(parked_tokens("a"), (Tokens{pair.access_token, pair.refresh_token}));
}

// ---- restoring ----------------------------------------------------------------------------------------

TEST_F(AccountOps, RestoringChecksTheAccessTokensSubject) {
  // `record` says whether the file lists "x" and `stored` what its credential holds. The two vary
  // separately because a stop between two writes can leave either one without the other.
  struct Case {
    const char* name;
    bool record;
    std::optional<Tokens> stored;
    std::optional<std::string> error;
  };
  // Only an access token that names another user is refused. A token that cannot be read as claims
  // passes, and so does a credential without a record, so neither condition locks the user out of
  // the account.
  const std::vector<Case> cases = {
      {"record without credential", true, std::nullopt, "that account's session is gone"},
      {"another user's access token", true, tokens_with({{"sub", "y"}}, {{"sub", "x"}}),
       "that account's session belongs to someone else"},
      {"the refresh token is not read", true, tokens_with({{"sub", "x"}}, {{"sub", "y"}}), std::nullopt},
      {"a token without claims", true, Tokens{"opaque", "opaque-refresh"}, std::nullopt},
      {"credential without record", false, tokens_with({{"sub", "x"}}, {{"sub", "x"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SavedAccounts saved({Parked("z", "z@example.com")}, std::nullopt);
    if (c.record) saved.parked.insert(saved.parked.begin(), Parked("x", "x@example.com"));
    save_saved_accounts(file(), saved);
    // A case that ends in an error leaves its credential in place, so it is removed before the
    // next case sets its own.
    delete_credential(parked_entry(kApp, "x"));
    if (c.stored) store_session(parked_entry(kApp, "x"), *c.stored);
    Tokens before{"before", "before-refresh"};
    // A session that differs from all the stored ones makes both outcomes visible: a failed
    // restore must leave it active, and a successful one must replace it.
    run(set_session(*main(), before));

    auto restored = run(restore_parked_session(services(), "x"));
    if (c.error) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error(), (ApiError{*c.error, std::nullopt, 0}));
      EXPECT_EQ(active_tokens(), before);
      EXPECT_EQ(parked_tokens("x"), c.stored);
      EXPECT_EQ(load_saved_accounts(file()), saved);
    } else {
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(active_tokens(), c.stored);
      EXPECT_EQ(load_session(entry()), c.stored);
      EXPECT_EQ(parked_tokens("x"), std::nullopt);
      EXPECT_EQ(parked_ids(), std::vector<std::string>({"z"}));
    }
  }
  // The subject check works on the stored tokens alone, without asking the service. Restoring also
  // reports nothing by itself; announcing is left to the operations built on it.
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(effects().empty());
}

// An accounts file that cannot be written (a full disk) fails parking and restoring with the file's error; both
// sessions, the parked entries and the file stay as they were, so the account can still be resumed or parked.
TEST_F(AccountOps, AnAccountsFileThatCannotBeWrittenFailsParkingAndRestoringAndChangesNothing) {
  // The volume holds 1 << 20 = 1048576 bytes, little enough to fill quickly. The set-up has to
  // write its accounts file before `fill`, because afterwards saving fails.
  test::SmallDisk disk(1 << 20);
  BRUNQ_REQUIRE_SMALL_DISK(disk);
  file_ = disk / "accounts.json";
  const Tokens parked_b = park("b");
  const SavedAccounts before = load_saved_accounts(file());
  ASSERT_EQ(before.parked.size(), 1u);
  auto pair = standin_.issue_session("a");
  const Tokens active{pair.access_token, pair.refresh_token};
  store_session(entry(), active);
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"user", {{"id", "a"}}}}}}), Auth::access);
  ASSERT_TRUE(disk.fill());

  // Compares all the places an account can live: the client's memory, the active entry, both
  // parked entries and the file. A rollback that forgets one of them shows up here.
  auto expect_unchanged = [&] {
    EXPECT_EQ(active_tokens(), active);
    EXPECT_EQ(load_session(entry()), active);
    EXPECT_EQ(parked_tokens("a"), std::nullopt);
    EXPECT_EQ(parked_tokens("b"), parked_b);
    EXPECT_EQ(load_saved_accounts(file()), before);
  };
  // The expected text takes the system's own wording for a full disk, so it does not depend on how
  // the platform phrases it.
  const ApiError full{"couldn't save the accounts: " + std::make_error_code(std::errc::no_space_on_device).message(),
                      std::nullopt, 0};

  auto parked = run(park_current_session(services()));
  ASSERT_FALSE(parked);
  EXPECT_EQ(parked.error(), full);
  expect_unchanged();

  auto restored = run(restore_parked_session(services(), "b"));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), full);
  expect_unchanged();

  // With room again both go through.
  disk.make_room();
  // Running the same two operations again shows that the failures left nothing behind that blocks
  // them. Parking gives a, b; restoring "b" then makes it active and leaves "a" parked.
  parked = run(park_current_session(services()));
  ASSERT_TRUE(parked) << parked.error().message;
  EXPECT_EQ(parked_ids(), (std::vector<std::string>{"a", "b"}));
  restored = run(restore_parked_session(services(), "b"));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(active_tokens(), parked_b);
  EXPECT_EQ(parked_ids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(parked_tokens("a"), active);
}

// A secret store that calls `moment` before and after each of its writes and removals: every point at which the
// program could stop in the middle of an operation.
class StepWatchingStore : public SecretStore {
 public:
  // `moment` runs on the thread that performs the write and must not write or remove through this
  // store itself, or it would call itself without end.
  StepWatchingStore(std::shared_ptr<SecretStore> inner, std::function<void()> moment)
      : inner_(std::move(inner)), moment_(std::move(moment)) {}
  // Reads do not trigger `moment`. They must not: the callback in the test below reads the store
  // through this very method and would recurse.
  std::expected<std::string, SecretError> read(const CredentialEntry& e) override { return inner_->read(e); }
  std::expected<void, SecretError> write(const CredentialEntry& e, std::string_view s) override {
    moment_();
    auto done = inner_->write(e, s);
    moment_();
    return done;
  }
  std::expected<void, SecretError> remove(const CredentialEntry& e) override {
    moment_();
    auto done = inner_->remove(e);
    moment_();
    return done;
  }

 private:
  std::shared_ptr<SecretStore> inner_;
  std::function<void()> moment_;
};

// A stop at any point of a restore (between writing the active entry, the accounts file and removing the parked
// entry) leaves the account active or parked with its tokens, so the next start can still reach it.
TEST_F(AccountOps, AStopAtAnyPointOfARestoreLeavesTheAccountReachable) {
  const Tokens tokens = park("b");
  park("c");
  struct Moment {
    std::optional<Tokens> active;
    std::optional<Tokens> parked;
    std::vector<std::string> listed;
  };
  std::vector<Moment> moments;
  // Passing nullptr takes the current store out and hands it over as the inner one; the wrapper is
  // installed right after. In between no test store is in place, so nothing may touch credentials
  // there.
  auto watching = std::make_shared<StepWatchingStore>(replace_secret_store_for_tests(nullptr), [&] {
    moments.push_back({load_session(entry()), parked_tokens("b"), parked_ids()});
  });
  replace_secret_store_for_tests(watching);

  auto restored = run(restore_parked_session(services(), "b"));
  ASSERT_TRUE(restored) << restored.error().message;
  // Guards the loop: without any recorded moment it would pass without having checked anything.
  ASSERT_FALSE(moments.empty());
  for (std::size_t i = 0; i < moments.size(); ++i) {
    SCOPED_TRACE(i);
    const Moment& m = moments[i];
    const bool listed = std::find(m.listed.begin(), m.listed.end(), "b") != m.listed.end();
    // Being parked counts only when both the record and the tokens are there, since the file is
    // what leads to the entry. A moment with the record already gone and the active entry not yet
    // written would fail here.
    EXPECT_TRUE(m.active == tokens || (listed && m.parked == tokens));
  }
  EXPECT_EQ(load_session(entry()), tokens);
  EXPECT_EQ(parked_tokens("b"), std::nullopt);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"c"}));
}

TEST_F(AccountOps, TheSecondOfTwoRestoresOfOneAccountFindsItGone) {
  auto tokens = park("x");
  // Both wait behind the account's lock, so they run one after the other.
  auto held = run(base::lock_owned(account_lock("x")));
  const AccountServices s = services();  // outlives both tasks
  auto first = start(restore_parked_session(s, "x"));
  auto second = start(restore_parked_session(s, "x"));
  // The timeout shows that the first restore really waits for the lock; without this check the
  // test could pass with the two running freely.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  held.release();
  auto a = first.get(), b = second.get();
  // Whichever reached the lock first restored the account; the other found it gone.
  ASSERT_NE(a.has_value(), b.has_value());
  // Picks the loser whichever it was, because the order in which the two tasks reach the lock is
  // not fixed.
  const auto& failed = a ? b : a;
  EXPECT_EQ(failed.error().message, "that account's session is gone");
  EXPECT_EQ(active_tokens(), tokens);
}

TEST_F(AccountOps, ResumingTriesOnlyTheFirstParkedAccount) {
  // "a" is listed first but has no credential, so resuming fails. It must not go on to "b": the
  // list and the tokens of "b" stay as they were.
  park("a", /*with_tokens=*/false);
  auto b = park("b");
  EXPECT_FALSE(run(resume_parked_account(services())));
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_EQ(parked_tokens("b"), b);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"a", "b"}));

  // A missing file loads as an empty record, so there is no account to resume and the answer is
  // again false.
  std::filesystem::remove(file());
  EXPECT_FALSE(run(resume_parked_account(services())));
}

// ---- signing out --------------------------------------------------------------------------------------

TEST_F(AccountOps, LoggingOutTheSessionClearsItThenThePagesThenTheIdentity) {
  auto active = sign_in("a");
  standin_.route("POST", "/v1/auth/logout", Reply::with_json(200, {{"data", nullptr}}));
  run(logout_session(services()));
  ASSERT_EQ(sent(), std::vector<std::string>({"POST /v1/auth/logout"}));
  // The logout is sent with the refresh token as bearer, not the access token.
  EXPECT_EQ(standin_.requests()[0].bearer(), active.refresh_token);
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_EQ(load_session(entry()), std::nullopt);
  // The order is part of the contract: the pages are cleared before the identity is reset, and the
  // tray is refreshed last.
  EXPECT_EQ(effects(), std::vector<std::string>({"clear pages", "identify none", "tray"}));

  // Signed out: nothing is sent, the signed-out error is logged, the local steps run all the same.
  test::LogCapture logs;
  standin_.clear_log();
  run(logout_session(services()));
  EXPECT_TRUE(standin_.requests().empty());
  // The exact list also shows that nothing else is logged, so the second run fails softly in this
  // one place.
  EXPECT_EQ(logs.lines(), std::vector<std::string>({"info brunq_desktop_lib::auth logout: 401: signed out"}));
}

// The device sign-out's "ended", as the log line gives it.
TEST_F(AccountOps, SignOutAllLogsTheEndedCountAsASigned64BitNumber) {
  // The value 9223372036854775808 is 2^63, one more than the largest signed 64-bit number, so it
  // counts as 0 like a fraction, a string or a missing key. A negative whole number is passed on
  // as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"data":{"ended":3}})", "3"},
      {R"({"data":{}})", "0"},
      {R"({"data":{"ended":2.5}})", "0"},
      {R"({"data":{"ended":9223372036854775808}})", "0"},
      {R"({"data":{"ended":-2}})", "-2"},
      {R"({"data":{"ended":"3"}})", "0"},
  };
  for (const auto& [body, logged] : cases) {
    SCOPED_TRACE(body);
    sign_in("a");
    // The previous round signed its client out, so a new one has to be built on the session just
    // stored.
    client_.reset();
    standin_.route("POST", "/v1/auth/device/sign-out-all", Reply::with_text(200, body));
    test::LogCapture logs;
    run(sign_out_all(services()));
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    // Only the first line is compared, because the sign-out goes on after the device request and
    // may log more.
    EXPECT_EQ(lines[0], "info brunq_desktop_lib::device device: " + logged + " sessions ended");
  }
}

TEST_F(AccountOps, SignOutAllGoesOnWhenTheDeviceSignOutFails) {
  auto active = sign_in("a");
  park("p");
  standin_.route("POST", "/v1/auth/device/sign-out-all", Reply::with_json(500, {{"message", "no"}}));
  standin_.route("POST", "/v1/auth/logout", Reply::with_json(200, {{"data", nullptr}}));
  test::LogCapture logs;
  run(sign_out_all(services()));
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>({"info brunq_desktop_lib::device device: sign-out-all not done (500)"}));
  // The failed device request does not stop the rest: one logout follows for the active session
  // and one for the parked account.
  EXPECT_EQ(sent(), std::vector<std::string>({"POST /v1/auth/device/sign-out-all", "POST /v1/auth/logout",
                                              "POST /v1/auth/logout"}));
  auto device = standin_.requests()[0];
  EXPECT_EQ(device.bearer(), active.refresh_token);
  EXPECT_EQ(device.header("X-Device-Key")->size(), 43u);
  EXPECT_TRUE(device.body.empty());
  // Both sessions are gone locally although the device sign-out answered 500, so a failing service
  // cannot keep the user signed in on this computer.
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_EQ(parked_tokens("p"), std::nullopt);
  EXPECT_TRUE(parked_ids().empty());
  // The first three effects are those of a plain logout; the announcement comes once, after the
  // parked accounts are gone too.
  EXPECT_EQ(effects(), std::vector<std::string>({"clear pages", "identify none", "tray", "announce"}));
}

// ---- adding an account --------------------------------------------------------------------------------

class Adding_ : public AccountOps {
 protected:
  // A active (its "/state" names it with a@example.com), B parked.
  void SetUp() override {
    // The base set-up has to come first, since signing in and parking need its stores and service.
    AccountOps::SetUp();
    a_ = sign_in("a");
    b_ = park("b");
    standin_.route("GET", "/v1/state",
                   Reply::with_json(200, {{"data", {{"user", {{"id", "a"}, {"email", "a@example.com"}}}}}}),
                   Auth::access);
  }
  Tokens a_, b_;
};

TEST_F(Adding_, BeginParksTheActiveAccountAndDropsAParkedDuplicateOfTheAddress) {
  struct Case {
    std::optional<std::string> email;
    std::vector<std::string> parked;  // after
    bool b_kept;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"a", "b"}, true},
      {"b@example.com", {"a"}, false},
      {"a@example.com", {"a", "b"}, true},  // the account just parked is never the duplicate
      {"B@example.com", {"a", "b"}, true},  // byte-equal only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.value_or("null"));
    // Every round starts from the same state: "a" active and "b" parked with tokens. The previous
    // round parked "a" and may have deleted the credential of "b", so all of it is written again.
    store_session(entry(), a_);
    client_.reset();
    save_saved_accounts(file(), SavedAccounts({Parked("b", "b@example.com")}, std::nullopt));
    store_session(parked_entry(kApp, "b"), b_);
    effects_.clear();

    auto begun = run(begin_adding_account(services(), c.email));
    ASSERT_TRUE(begun) << begun.error().message;
    EXPECT_EQ(parked_ids(), c.parked);
    // The record remembers who was active when the add began; `cancel_adding_account` uses it to
    // find the way back.
    EXPECT_EQ(load_saved_accounts(file()).adding, Adding("a", c.email));
    EXPECT_EQ(parked_tokens("a"), a_);
    EXPECT_EQ(parked_tokens("b").has_value(), c.b_kept);
    EXPECT_EQ(active_tokens(), std::nullopt);
    EXPECT_EQ(effects(), std::vector<std::string>({"announce"}));
  }
}

TEST_F(Adding_, BeginIsRefusedWhileRecording) {
  recording_ = true;
  const auto before = load_saved_accounts(file());
  auto begun = run(begin_adding_account(services(), std::string("b@example.com")));
  ASSERT_FALSE(begun);
  // The refusal carries a code and status 409 like an answer from the service, although no request
  // was sent.
  EXPECT_EQ(begun.error(), (ApiError{"recording", std::string("recording"), 409}));
  EXPECT_EQ(load_saved_accounts(file()), before);
  EXPECT_EQ(active_tokens(), a_);
  EXPECT_EQ(parked_tokens("b"), b_);
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(effects().empty());
}

TEST_F(Adding_, BeginWhileSignedOutRecordsAnAddFromNobody) {
  // With nobody signed in there is nothing to park, so `from` stays unset. The parked duplicate of
  // the address is dropped all the same, which leaves the list empty.
  run(clear_session(*main()));
  auto begun = run(begin_adding_account(services(), std::string("b@example.com")));
  ASSERT_TRUE(begun);
  EXPECT_EQ(load_saved_accounts(file()), SavedAccounts({}, Adding(std::nullopt, "b@example.com")));
  EXPECT_EQ(parked_tokens("b"), std::nullopt);
}

// A secret store whose deletes wait until the test lets them go.
class BlockingDeletes : public SecretStore {
 public:
  explicit BlockingDeletes(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, SecretError> read(const CredentialEntry& e) override { return inner_->read(e); }
  std::expected<void, SecretError> write(const CredentialEntry& e, std::string_view s) override {
    return inner_->write(e, s);
  }
  std::expected<void, SecretError> remove(const CredentialEntry& e) override {
    // Only parked entries wait. Beginning an add also removes the active entry while parking it,
    // and blocking there would stop the operation before it reaches the duplicate.
    if (e.user.starts_with(kParkedEntryPrefix)) {
      std::unique_lock g(m_);
      entered_ = true;
      cv_.notify_all();
      // The predicate covers a release that comes before the wait. `released_` is never set back,
      // so later deletes go straight through.
      cv_.wait(g, [&] { return released_; });
    }
    return inner_->remove(e);
  }
  // Waits for a flag that stays set, so the test cannot miss a delete that has already begun.
  void wait_entered() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return entered_; });
  }
  void release() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<SecretStore> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST_F(Adding_, AStoreBlockingOnTheDuplicatesDeleteLeavesTheFileLockFree) {
  auto blocking = std::make_shared<BlockingDeletes>(replace_secret_store_for_tests(nullptr));
  replace_secret_store_for_tests(blocking);
  const AccountServices s = services();
  // Started in the background, because it will hang in the delete until `release` is called. If
  // the test ended early without that call, the task would stay blocked.
  auto begun = start(begin_adding_account(s, std::string("b@example.com")));
  blocking->wait_entered();
  {
    // Uses `try_to_lock` so that a lock still held shows up as a failed check and not as a
    // deadlock. The block gives the lock back before the operation goes on.
    std::unique_lock file_lock(accounts_file_lock(), std::try_to_lock);
    EXPECT_TRUE(file_lock.owns_lock());
  }
  // The record of "b" has already left the file while its credential still exists: the file is
  // saved first, and the slow delete happens outside the file lock.
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"a"}));
  blocking->release();
  ASSERT_TRUE(begun.get());
  EXPECT_EQ(parked_tokens("b"), std::nullopt);
}

TEST_F(Adding_, CancelReturnsToTheAccountTheAddBeganFrom) {
  ASSERT_TRUE(run(begin_adding_account(services(), std::string("new@example.com"))));
  // Another account was parked meanwhile, in front of A.
  park("c");
  // After the add began the list is a, b, and `park` appends "c". Rotating the last element to the
  // front gives c, a, b, so "a" is no longer first and returning to it must come from the add's
  // record.
  update_saved_accounts(file(),
                        [](SavedAccounts& s) { std::rotate(s.parked.begin(), s.parked.end() - 1, s.parked.end()); });
  ASSERT_EQ(parked_ids(), std::vector<std::string>({"c", "a", "b"}));
  // A browser sign-in is left pending on purpose: cancelling has to drop it, or its late answer
  // could still sign the new account in.
  ASSERT_TRUE(keep_pending_sign_in(sign_in_, PendingSignIn{"verifier", "challenge"}));
  effects_.clear();

  auto cancelled = run(cancel_adding_account(services()));
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  EXPECT_EQ(active_tokens(), a_);
  EXPECT_EQ(load_saved_accounts(file()), SavedAccounts({Parked("c", "c@example.com"), Parked("b", "b@example.com")},
                                                       std::nullopt));
  EXPECT_EQ(take_pending_sign_in(sign_in_), std::nullopt);
  EXPECT_EQ(effects(), std::vector<std::string>({"announce"}));
}

TEST_F(Adding_, CancelWithoutAnAddRestoresTheFirstParkedAccount) {
  // The list is b, c and no add is recorded, so there is no account to return to and the first
  // parked one is taken.
  run(clear_session(*main()));
  park("c");
  auto cancelled = run(cancel_adding_account(services()));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(active_tokens(), b_);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"c"}));
  EXPECT_EQ(effects(), std::vector<std::string>({"announce"}));
}

// Having nothing to restore is not an error: the call succeeds and still announces, so that
// listeners can refresh.
TEST_F(Adding_, CancelWithNothingParkedOnlyAnnounces) {
  run(clear_session(*main()));
  std::filesystem::remove(file());
  auto cancelled = run(cancel_adding_account(services()));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_EQ(load_saved_accounts(file()), SavedAccounts());
  EXPECT_EQ(effects(), std::vector<std::string>({"announce"}));
}

TEST_F(Adding_, CancelToAnAccountWhoseSessionIsGoneAnswersThatWithoutAnnouncing) {
  ASSERT_TRUE(run(begin_adding_account(services(), std::nullopt)));
  // Removes the credential but keeps the record, so the restore finds the account listed without
  // tokens.
  delete_credential(parked_entry(kApp, "a"));
  effects_.clear();
  auto cancelled = run(cancel_adding_account(services()));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), (ApiError{"that account's session is gone", std::nullopt, 0}));
  // The add is over even though the return failed, while "a" stays listed. The next start
  // therefore does not find an add under way.
  EXPECT_EQ(load_saved_accounts(file()).adding, std::nullopt);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"a", "b"}));
  EXPECT_TRUE(effects().empty());
}

// ---- account state ------------------------------------------------------------------------------------

TEST_F(AccountOps, AccountStateWhileSignedOutAnswersNullWithoutRequestOrTray) {
  EXPECT_EQ(run(account_state(services())), json(nullptr));
  // An add under way: no parked account is resumed.
  park("p");
  // Even an add with both fields unset counts as under way. Resuming "p" here would sign the user
  // back in while they are adding another account.
  update_saved_accounts(file(), [](SavedAccounts& s) { s.adding = Adding(std::nullopt, std::nullopt); });
  EXPECT_EQ(run(account_state(services())), json(nullptr));
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_TRUE(parked_tokens("p"));
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_TRUE(effects().empty());
}

TEST_F(AccountOps, AccountStateReadsTheRefreshTokensSubjectForTheParkedCopy) {
  // The access token names "a", the refresh token "b": "b"'s parked copy is the one logged out.
  store_session(entry(), tokens_with({{"sub", "a"}}, {{"sub", "b"}}));
  auto a = park("a");
  auto b = park("b");
  // The add under way must be closed by this call, since a session is active again; the comparison
  // with the final record below expects it gone.
  update_saved_accounts(file(), [](SavedAccounts& s) { s.adding = Adding("a", std::nullopt); });
  standin_.route("POST", "/v1/auth/logout", Reply::with_json(200, {{"data", nullptr}}));
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", {{"user", {{"id", "b"}, {"email", 7}}},
                                                                          {"organization", {{"id", "o"}}}}}}));
  auto state = run(account_state(services()));
  ASSERT_TRUE(state);
  // The email is a number and comes back as one: the answer is passed on as received, without
  // forcing it into the account's types.
  EXPECT_EQ((*state)["user"]["email"], 7);
  // The parked copy is logged out before the state is requested. The bearer is the refresh token
  // of that copy, not of the active session, which stays signed in.
  EXPECT_EQ(sent(), std::vector<std::string>({"POST /v1/auth/logout", "GET /v1/state"}));
  EXPECT_EQ(standin_.requests()[0].bearer(), b.refresh_token);
  EXPECT_EQ(parked_tokens("b"), std::nullopt);
  EXPECT_EQ(parked_tokens("a"), a);
  EXPECT_EQ(load_saved_accounts(file()), SavedAccounts({Parked("a", "a@example.com")}, std::nullopt));
  EXPECT_EQ(effects(), std::vector<std::string>({"identify b", "tray"}));
}

TEST_F(AccountOps, AccountStateErrors) {
  sign_in("a");
  // An answer without a user goes out unchanged, and the identity is reset.
  const json no_user = {{"organization", {{"id", "o"}}}, {"other", {1, 2}}};
  // The name of the user is missing but the request succeeded, so this is an answer and not a
  // failure; the session is kept.
  standin_.route("GET", "/v1/state", Reply::with_json(200, {{"data", no_user}}));
  EXPECT_EQ(run(account_state(services())), no_user);
  EXPECT_EQ(effects(), std::vector<std::string>({"identify none", "tray"}));

  effects_.clear();
  standin_.route("GET", "/v1/state", Reply::with_json(500, {{"message", "broken"}}));
  auto failed = run(account_state(services()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (ApiError{"broken", std::nullopt, 500}));
  // A failing service says nothing about who is signed in, so the identity stays as it was and
  // only the tray is refreshed.
  EXPECT_EQ(effects(), std::vector<std::string>({"tray"}));

  // Refused, and the refresh refused too: signed out, the user's pages go, the identity is reset.
  effects_.clear();
  standin_.route("GET", "/v1/state", Reply::with_json(401, {{"message", "no"}}));
  // Revoking makes the refresh fail after the 401. Both refusals together are what ends the
  // session; the result is then null, not an error.
  standin_.revoke_sessions();
  EXPECT_EQ(run(account_state(services())), json(nullptr));
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_EQ(effects(), std::vector<std::string>({"clear pages", "identify none", "tray"}));
}

TEST_F(AccountOps, SignOutResumesTheFirstParkedAccount) {
  sign_in("a");
  auto b = park("b");
  park("c");
  // The value says whether another account took over. The first call resumes "b", the second "c",
  // and the third finds nobody left and answers false.
  EXPECT_TRUE(run(sign_out(services())));
  EXPECT_EQ(active_tokens(), b);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"c"}));
  EXPECT_TRUE(run(sign_out(services())));
  EXPECT_FALSE(run(sign_out(services())));
  EXPECT_EQ(active_tokens(), std::nullopt);
  EXPECT_TRUE(parked_ids().empty());
}

// ---- device links -------------------------------------------------------------------------------------

TEST_F(AccountOps, TheActiveSessionIsLinkedOncePerRunUnlessSwitched) {
  auto a = sign_in("a");
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const auto& r : standin_.requests("POST", "/v1/auth/device/sessions")) out.push_back(r.body);
    return out;
  };
  // The second run sends nothing, because the first already linked this session. Passing true, as
  // after a switch, sends again and marks the body accordingly.
  run(device_sessions_task(main(), std::string(kApp), false));
  run(device_sessions_task(main(), std::string(kApp), false));
  EXPECT_EQ(bodies(), std::vector<std::string>({"{}"}));
  EXPECT_EQ(standin_.requests()[0].bearer(), a.access_token);
  run(device_sessions_task(main(), std::string(kApp), true));
  EXPECT_EQ(bodies(), std::vector<std::string>({"{}", R"({"switched":true})"}));
}

TEST_F(AccountOps, ARefusedLinkIsTriedAgainByTheNextTask) {
  sign_in("a");
  // The replies are given out in order: the first task gets the 503, the second the 200. The third
  // finds the link made, so two requests are counted, not three.
  standin_.route("POST", "/v1/auth/device/sessions",
                 std::vector<Reply>{Reply::with_json(503, {{"message", "later"}}),
                                    Reply::with_json(200, {{"data", nullptr}})});
  test::LogCapture logs;
  run(device_sessions_task(main(), std::string(kApp), false));
  run(device_sessions_task(main(), std::string(kApp), false));
  run(device_sessions_task(main(), std::string(kApp), false));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/device/sessions"), 2u);
  EXPECT_EQ(logs.lines(), std::vector<std::string>({"info brunq_desktop_lib::device device: link not made (503)"}));
}

TEST_F(AccountOps, ASessionWithoutSidIsNeverLinked) {
  // The access token has a "sid"; the refresh token, which is read, has none.
  store_session(entry(), tokens_with({{"sub", "a"}, {"sid", "s-1"}}, {{"sub", "a"}}));
  // Even a switch does not force a link here: without a "sid" in the refresh token there is no
  // session to name.
  run(device_sessions_task(main(), std::string(kApp), false));
  run(device_sessions_task(main(), std::string(kApp), true));
  EXPECT_TRUE(standin_.requests().empty());
}

// ---- workspaces and switching -------------------------------------------------------------------------

TEST_F(AccountOps, WorkspaceAndAccountSwitchesAreRefusedWhileRecording) {
  auto a = sign_in("a");
  auto b = park("b");
  // The flag is raised after the set-up, so both operations would otherwise have what they need to
  // succeed and the refusal can come only from the recording.
  recording_ = true;
  const ApiError refused{"recording", std::string("recording"), 409};
  auto workspace = run(switch_workspace(services(), "o"));
  ASSERT_FALSE(workspace);
  EXPECT_EQ(workspace.error(), refused);
  auto account = run(switch_account(services(), "b", std::nullopt));
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error(), refused);
  EXPECT_TRUE(standin_.requests().empty());
  EXPECT_EQ(active_tokens(), a);
  EXPECT_EQ(parked_tokens("b"), b);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"b"}));
  EXPECT_TRUE(effects().empty());
}

TEST_F(AccountOps, AWorkspaceAnswerWithoutBothTokensKeepsTheOldSession) {
  auto a = sign_in("a");
  // None: the JSON reader's own description.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {{{"access_token", "new"}}, "the workspace switch answered without tokens"},
      {json::array(), std::nullopt},
  };
  for (const auto& [data, message] : cases) {
    // The first answer lacks the refresh token and the second is not an object. Storing either
    // would leave a session that cannot be renewed, so the old one must stay.
    standin_.route("POST", "/v1/auth/select-organization", Reply::with_json(200, {{"data", data}}), Auth::refresh);
    auto switched = run(switch_workspace(services(), "o2"));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().status, 0);
    EXPECT_EQ(switched.error().error, std::nullopt);
    if (message) {
      EXPECT_EQ(switched.error().message, *message);
    } else {
      // The wording belongs to the JSON library and may change with it, so the test asks only that
      // there is some text.
      EXPECT_NE(switched.error().message, "");
    }
    EXPECT_EQ(load_session(entry()), a);
    EXPECT_EQ(active_tokens(), a);
  }
  // The first logged request stands for both rounds: it names the workspace in its body and
  // carries the refresh token, which is still valid in the second round because nothing was
  // replaced.
  EXPECT_EQ(standin_.requests()[0].json, json({{"organization_id", "o2"}}));
  EXPECT_EQ(standin_.requests()[0].bearer(), a.refresh_token);
  EXPECT_TRUE(effects().empty());
}

}  // namespace
}  // namespace brunq::api::testing
