// The account commands end to end: brunq-headless against the stand-in service, sessions seeded in the
// test credentials folder and accounts.json in the program's data folder.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/accounts_file.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"
#include "store/library.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/small_disk.h"

namespace brunq::test {
namespace {

// First half of the key of every credential entry used here. The program has to look under the
// same id, or it would not find the seeded sessions.
constexpr const char* kAppId = "io.brunq.desktop";

// The requests of the account flows: all but the calendar task's reading, which runs whenever a session exists.
std::vector<standin::LoggedRequest> account_requests(const standin::Standin& s) {
  // The order of the log is kept, so tests can compare whole sequences of requests. The calendar
  // reading comes at a moment the tests do not control and would make such comparisons unsteady.
  std::vector<standin::LoggedRequest> out;
  for (auto& r : s.requests())
    if (r.path != "/v1/calendars/events") out.push_back(r);
  return out;
}

class HeadlessAccounts : public ::testing::Test {
 protected:
  void SetUp() override { standin_.start(); }

  // A program with these sessions: the active one (if any) and parked ones, in accounts.json order.
  void launch(std::optional<std::string> active, const std::vector<std::string>& parked,
              std::optional<api::Adding> adding = std::nullopt) {
    std::string url = api_url_.empty() ? standin_.base_url() : api_url_;
    // Not started yet: the home folder has to exist for the seeding below, but the program must
    // not read it before everything is in place.
    Headless::Options options{.env = {{"BRUNQ_API_URL", url}}, .start = false};
    if (credentials_dir_) options.env.emplace_back("BRUNQ_TEST_CREDENTIALS", "file:" + credentials_dir_->string());
    // Replaces the program of an earlier launch, so tests that launch several times call finish()
    // on the old one first.
    app_.emplace(std::move(options));
    // The same file or folder the program uses, so the tests see its writes directly. Without
    // credentials_dir_ this is credentials.json in the home folder.
    store_ = api::make_file_secret_store(credentials_dir_.value_or(app_->home() / "credentials.json"));
    auto put = [&](const api::CredentialEntry& entry, const std::string& user) {
      auto pair = standin_.issue_session(user);
      ASSERT_TRUE(store_->write(entry, api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
      tokens_[user] = api::Tokens{pair.access_token, pair.refresh_token};
    };
    // Written before the parked ones, so for a user who is both active and parked tokens_ ends up
    // with the parked pair.
    if (active) put(api::CredentialEntry{kAppId, "session"}, *active);
    api::SavedAccounts saved;
    for (const auto& user : parked) {
      put(api::parked_entry(kAppId, user), user);
      saved.parked.emplace_back(user, user + "@example.com");
    }
    saved.adding = std::move(adding);
    // With nobody parked and no add under way the file is not written at all, so the program also
    // gets to start without one.
    if (!parked.empty() || saved.adding) api::save_saved_accounts(accounts_file(), saved);
    if (!pages_.empty()) seed_pages(pages_);
    if (!take_owners_.empty()) seed_takes();
    // Comes last: sessions, account list, pages and takes must be on disk before the program first
    // looks for them.
    app_->start();
  }

  std::filesystem::path accounts_file() const { return app_->app_data_dir() / "accounts.json"; }

  // Cached pages in the program's library (made before the program starts, read after it ends).
  void seed_pages(const std::vector<std::array<std::string, 2>>& owner_and_org) {
    auto library = store::open_library(app_->app_data_dir());
    ASSERT_TRUE(library);
    // The path is the one has_page() asks for; the content does not matter, only whether the page
    // is still there.
    for (const auto& [owner, org] : owner_and_org) library->put_cached_page(owner, org, "/home", "{}");
  }
  // Two unsent takes of each owner in the program's "recordings" folder: one still in its WAV files, alone in its
  // meeting's folder; one encoded before (its microphone track sent), its M4A tracks and take record in a folder
  // that all owners share.
  static std::vector<std::string> take_files_of(const std::string& owner) {
    // One list serves both to create the files and to work out which should remain. For "p1" it
    // begins with "m-p1/p1-wav-microphone.wav"; the encoded take has no microphone file, matching
    // the track marked as uploaded in seed_takes().
    return {"m-" + owner + "/" + owner + "-wav-microphone.wav", "m-" + owner + "/" + owner + "-wav-system.wav",
            "m-shared/" + owner + "-m4a-system.m4a", "m-shared/" + owner + "-m4a-mixed.m4a",
            "m-shared/" + owner + "-m4a.json"};
  }
  void seed_takes() {
    auto library = store::open_library(app_->app_data_dir());
    ASSERT_TRUE(library);
    const std::filesystem::path recordings = app_->app_data_dir() / "recordings";
    for (const auto& owner : take_owners_) {
      for (const auto& file : take_files_of(owner)) {
        std::filesystem::create_directories((recordings / file).parent_path());
        // Placeholder text instead of audio: the tests look only at which files exist.
        std::ofstream(recordings / file, std::ios::binary) << "audio of " << owner;
      }
      const auto own = recordings / ("m-" + owner);
      ASSERT_TRUE(library->insert_recording_row(owner + "-wav", "m-" + owner, owner, 0,
                                                own / (owner + "-wav-microphone.wav"),
                                                own / (owner + "-wav-system.wav")));
      ASSERT_TRUE(library->mark_recording_ended(owner + "-wav", 1000, true));
      const auto shared = recordings / "m-shared";
      // The row names the WAV files the take was recorded to, but these are not created: only the
      // M4A files and the JSON record lie in the shared folder, as after encoding.
      ASSERT_TRUE(library->insert_recording_row(owner + "-m4a", "m-shared", owner, 0,
                                                shared / (owner + "-m4a-microphone.wav"),
                                                shared / (owner + "-m4a-system.wav")));
      ASSERT_TRUE(library->mark_recording_ended(owner + "-m4a", 1000, true));
      // Leaves the system track as the part still to send, so the take counts as unsent although
      // half of it is done.
      library->mark_track_uploaded(owner + "-m4a", store::TakeTrack::microphone);
    }
  }
  // Every file below "recordings", as paths relative to it.
  std::set<std::string> take_files() const {
    std::set<std::string> files;
    const std::filesystem::path recordings = app_->app_data_dir() / "recordings";
    std::error_code ec;
    // The error code form does not throw when "recordings" is missing; the loop is skipped and the
    // set stays empty. Folders are not listed, so an empty one left behind does not show up here.
    for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) files.insert(std::filesystem::relative(it->path(), recordings).string());
    return files;
  }
  // Ids of the rows that the library still holds for the seeded owners. A library that cannot be
  // opened gives an empty set, which fails a comparison that expects rows.
  std::set<std::string> take_rows() {
    std::set<std::string> ids;
    auto library = store::open_library(app_->app_data_dir());
    if (!library) return ids;
    for (const auto& owner : take_owners_)
      for (const auto& row : library->owner_recording_rows(owner)) ids.insert(row.id);
    return ids;
  }

  bool has_page(const std::string& owner, const std::string& org) {
    auto library = store::open_library(app_->app_data_dir());
    // False both for a missing page and for a library that does not open, so tests pair it with a
    // page that must still be there.
    return library && library->get_cached_page(owner, org, "/home").has_value();
  }
  // The active account is under "session", a parked one under "parked:" and its user id. Comparing
  // the result with tokens_ shows that a session was moved unchanged, not merely that some entry
  // exists.
  std::optional<api::Tokens> entry_tokens(const std::string& name) const {
    auto text = store_->read(api::CredentialEntry{kAppId, name});
    if (!text) return std::nullopt;
    return api::tokens_from_json(*text);
  }
  std::vector<std::string> parked_ids() const {
    std::vector<std::string> ids;
    // Reads the file anew on each call and keeps its order, which matters: the first parked
    // account is the one resumed when nobody is signed in.
    for (const auto& p : api::load_saved_accounts(accounts_file()).parked) ids.push_back(p.user_id);
    return ids;
  }
  // Asks the running program for its tray menu. Empty means that there is no email item, which is
  // how the tests recognise a signed-out tray, or that the request failed.
  std::string tray_email() {
    auto tray = app_->control("dump", {{"what", "tray"}});
    if (!tray) return "";
    for (const auto& item : (*tray)["brunq"]["menu"])
      if (item["id"] == "email") return item["label"];
    return "";
  }
  bool has_entry(const std::string& name) const { return store_->read(api::CredentialEntry{kAppId, name}).has_value(); }

  // The demo data answers what a test does not script with route(), such as the workspaces
  // org-demo and org-second.
  standin::Standin standin_{standin::Options{.demo = true}};
  std::string api_url_;  // empty: the stand-in's
  std::optional<std::filesystem::path> credentials_dir_;  // the program's credential files; none: in its home
  std::vector<std::array<std::string, 2>> pages_;  // cached pages (owner, workspace) in the library at launch
  std::vector<std::string> take_owners_;  // owners of unsent takes in the library at launch (seed_takes)
  // Empty until launch() builds the program; it stays after finish(), so that logs, events and
  // files can be examined then.
  std::optional<Headless> app_;
  std::shared_ptr<api::SecretStore> store_;
  // The tokens issued at launch, by user. They do not follow later changes, so a session the
  // program has exchanged since then no longer matches.
  std::map<std::string, api::Tokens> tokens_;
};

TEST_F(HeadlessAccounts, SignedOutWithNothingParked) {
  launch(std::nullopt, {});
  // Sent without waiting for a parsed answer, because the test compares the raw line: this pins
  // the key order and the exact text, which a JSON comparison would let pass.
  const auto id = app_->send_invoke("accounts");
  app_->answer(id);
  bool found = false;
  // The comma after the number matters: without it the prefix for id 1 would also match the line
  // for id 10.
  for (const auto& line : app_->line_texts())
    if (line.starts_with("{\"id\":" + std::to_string(id) + ",")) {
      found = true;
      EXPECT_EQ(line, "{\"id\":" + std::to_string(id) +
                          R"(,"ok":{"accounts":[],"add_account_unavailable_reason":null,"adding_account":false,)"
                          R"("can_add_account":true}})");
    }
  EXPECT_TRUE(found);
  // With no session at all there is nobody to ask about, so the roster is answered without the
  // network.
  EXPECT_TRUE(account_requests(standin_).empty());
  EXPECT_EQ(app_->finish(), 0);
}

// A parked account missing from the device list is asked itself, then linked in the background with its own
// session; the next roster finds it in the device list and asks nothing of its own.
TEST_F(HeadlessAccounts, AParkedAccountIsLinkedOnceAndThenListed) {
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "active"}, {"email", "a@example.com"}}}}}}),
                 standin::Auth::access);
  // The workspace "o" is not in the demo data, so it marks an answer that came from this route
  // rather than from the device list.
  standin_.route("GET", "/v1/organizations",
                 standin::Reply::with_json(200, {{"data", json::array({{{"id", "o"}}})}}), standin::Auth::refresh);
  launch("active", {"p1"});

  auto first = app_->invoke("accounts");
  ASSERT_TRUE(first) << first.error();
  // Index 0 is the active account; the parked one follows it.
  EXPECT_EQ((*first)["accounts"][1]["signed_in"], true);
  EXPECT_EQ((*first)["accounts"][1]["organizations"], json::array({{{"id", "o"}}}));
  // The roster is answered without waiting for the link, so the request has to be polled for.
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  EXPECT_EQ(standin_.requests("POST", "/v1/auth/device/sessions")[0].bearer(), tokens_["p1"].access_token);

  // Leaves only the second roster's requests in the log for the exact comparison below.
  standin_.clear_log();
  auto second = app_->invoke("accounts");
  ASSERT_TRUE(second) << second.error();
  // The demo workspace instead of "o" shows that the parked account's entry now comes from the
  // device list.
  EXPECT_EQ((*second)["accounts"][1]["organizations"], json::array({{{"id", "org-demo"}, {"name", "Demo workspace"}}}));
  std::vector<std::string> sent;
  for (auto& r : account_requests(standin_)) sent.push_back(r.method + " " + r.path);
  // A single organizations request: had p1 been asked itself again, a second one would appear.
  EXPECT_EQ(sent, std::vector<std::string>({"GET /v1/state", "GET /v1/organizations", "GET /v1/auth/device/accounts"}));
  EXPECT_EQ(app_->finish(), 0);
}

// "METHOD path" and bearer of every request the stand-in logged.
std::vector<std::string> sent_with_bearers(const standin::Standin& s,
                                           const std::map<std::string, api::Tokens>& tokens) {
  // Gives lines such as "POST /v1/auth/logout p1 refresh", which show in one comparison whose
  // session a request used and which of its two tokens.
  std::vector<std::string> out;
  for (const auto& r : account_requests(s)) {
    // Stays "-" when the request has no bearer or one that launch() did not issue, such as a token
    // renewed later.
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
  // The target must match exactly; messages keep their log order.
  for (const auto& l : app.logs())
    if (l["target"] == target) out.push_back(l["message"]);
  return out;
}

TEST_F(HeadlessAccounts, SignOutAllEndsTheDeviceThenEachParkedAccountThenTheActiveOne) {
  // The count of 3 comes back in the log message checked at the end, which shows that the program
  // reads the answer.
  standin_.route("POST", "/v1/auth/device/sign-out-all", standin::Reply::with_json(200, {{"data", {{"ended", 3}}}}),
                 standin::Auth::refresh);
  standin_.route("POST", "/v1/auth/logout", standin::Reply::with_json(200, {{"data", nullptr}}));
  // Two workspaces of the active user and one page of somebody else, to show that the clean-up
  // goes by owner, across workspaces.
  pages_ = {{"active", "org-demo"}, {"active", "org-other"}, {"someone", "org-demo"}};
  launch("active", {"p1", "p2"});
  // The state names the active user; its device link is made in the background.
  ASSERT_TRUE(app_->invoke("account_state"));
  // The link must have gone out before the log is cleared, or it could turn up among the
  // sign-out's requests.
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  standin_.clear_log();
  // Put in only now because account_state ends an add in progress. It must survive the sign-out,
  // which empties just the parked list.
  api::update_saved_accounts(accounts_file(),
                             [](api::SavedAccounts& s) { s.adding = api::Adding("p1", "new@example.com"); });

  EXPECT_EQ(app_->invoke("sign_out_all"), json(nullptr));
  // The order is part of the contract: the device request carries the active refresh token, so the
  // logout that ends this session has to come last.
  EXPECT_EQ(sent_with_bearers(standin_, tokens_),
            std::vector<std::string>({"POST /v1/auth/device/sign-out-all active refresh",
                                      "POST /v1/auth/logout p1 refresh", "POST /v1/auth/logout p2 refresh",
                                      "POST /v1/auth/logout active refresh"}));
  EXPECT_EQ(account_requests(standin_)[0].header("X-Device-Key").value_or("").size(), 43u);
  // The device key goes with the device-wide request only, not with the logout of a single
  // account.
  EXPECT_FALSE(account_requests(standin_)[1].header("X-Device-Key"));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_FALSE(has_entry("parked:p2"));
  EXPECT_EQ(api::load_saved_accounts(accounts_file()),
            api::SavedAccounts({}, api::Adding("p1", "new@example.com")));
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_FALSE(has_page("active", "org-demo"));
  EXPECT_FALSE(has_page("active", "org-other"));
  EXPECT_TRUE(has_page("someone", "org-demo"));
  EXPECT_EQ(log_messages(*app_, "brunq_desktop_lib::device"), std::vector<std::string>({"device: 3 sessions ended"}));
  // One event for the whole command, not one for each of the three accounts.
  ASSERT_EQ(app_->events("brunq://account-changed").size(), 1u);
  EXPECT_EQ(app_->events("brunq://account-changed")[0],
            json({{"event", "brunq://account-changed"}, {"payload", nullptr}, {"to", "*"}}));
}

TEST_F(HeadlessAccounts, SignOutAllWithTheServiceDownStillForgetsEverySessionHere) {
  api_url_ = "http://127.0.0.1:1";  // nothing listens there: every request fails at once
  launch("active", {"p1"});
  // The command succeeds although none of its requests got through: forgetting the sessions here
  // must not depend on the service.
  EXPECT_EQ(app_->invoke("sign_out_all"), json(nullptr));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_TRUE(api::load_saved_accounts(accounts_file()).parked.empty());
  EXPECT_EQ(app_->finish(), 0);
  // With no HTTP answer, 0 stands in the place of the status. The three failed requests each leave
  // a line, under the targets device, accounts and auth.
  EXPECT_EQ(log_messages(*app_, "brunq_desktop_lib::device"),
            std::vector<std::string>({"device: sign-out-all not done (0)"}));
  auto parked_log = log_messages(*app_, "brunq_desktop_lib::accounts");
  ASSERT_EQ(parked_log.size(), 1u);
  // Only the start is compared, since the rest is the text of the connection error.
  EXPECT_TRUE(parked_log[0].starts_with("accounts: logout of a parked account: 0: ")) << parked_log[0];
  auto active_log = log_messages(*app_, "brunq_desktop_lib::auth");
  ASSERT_EQ(active_log.size(), 1u);
  EXPECT_TRUE(active_log[0].starts_with("logout: 0: ")) << active_log[0];
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
}

TEST_F(HeadlessAccounts, SigningOutTheActiveAccountByIdSendsNothingAndKeepsIt) {
  launch("active", {"p1"});
  // The command is meant for accounts that are not active. Given the active id it answers normally
  // and sends the change event, but touches neither session.
  EXPECT_EQ(app_->invoke("sign_out_account", {{"userId", "active"}}), json(nullptr));
  EXPECT_TRUE(account_requests(standin_).empty());
  EXPECT_TRUE(has_entry("session"));
  EXPECT_TRUE(has_entry("parked:p1"));
  EXPECT_EQ(api::load_saved_accounts(accounts_file()).parked.size(), 1u);
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
}

// Only the account the user removes from this computer loses its unsent takes, rows and files: a parked one, or
// one known to no list ("ghost", signed out earlier). Signing out keeps them all, for the next sign-in.
TEST_F(HeadlessAccounts, RemovingAnAccountRemovesItsUnsentTakesAndNoOthers) {
  struct Case {
    const char* command;
    json args;
    // The owner whose takes must be gone afterwards; none when the command has to keep
    // everybody's.
    std::optional<std::string> removed;
  };
  const Case cases[] = {
      {"sign_out_account", {{"userId", "p1"}}, "p1"},
      {"sign_out_account", {{"userId", "ghost"}}, "ghost"},
      {"sign_out_account", {{"userId", "active"}}, std::nullopt},
      {"sign_out", json::object(), std::nullopt},
      {"sign_out_all", json::object(), std::nullopt},
  };
  // Set before the loop, so each launch seeds the takes of all four owners again and no case sees
  // what an earlier one removed.
  take_owners_ = {"active", "p1", "p2", "ghost"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    launch("active", {"p1", "p2"});
    auto answered = app_->invoke(c.command, c.args);
    EXPECT_TRUE(answered) << answered.error();
    EXPECT_EQ(app_->finish(), 0);
    std::set<std::string> files;
    std::set<std::string> rows;
    for (const auto& owner : take_owners_) {
      // Comparing with an empty optional is false for every owner, so in the keeping cases nothing
      // is skipped and everything is expected to remain.
      if (owner == c.removed) continue;
      for (const auto& file : take_files_of(owner)) files.insert(file);
      rows.insert({owner + "-wav", owner + "-m4a"});
    }
    // Comparing whole sets catches both a file left behind and one deleted wrongly, above all in
    // m-shared, where the files of all owners lie side by side.
    EXPECT_EQ(take_files(), files);
    EXPECT_EQ(take_rows(), rows);
    // Needs a check of its own because take_files() lists files only and would miss an empty
    // folder.
    if (c.removed) {
      EXPECT_FALSE(std::filesystem::exists(app_->app_data_dir() / "recordings" / ("m-" + *c.removed)));
    }
  }
}

TEST_F(HeadlessAccounts, AnAddThatIsCancelledReturnsToTheAccountItBeganFrom) {
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "active"}, {"email", "a@example.com"}}}}}}),
                 standin::Auth::access);
  launch("active", {"p1"});
  // Leaves a browser sign-in pending, which the cancel further down has to withdraw.
  ASSERT_TRUE(app_->invoke("browser_sign_in", {{"provider", "google"}, {"email", nullptr}}));

  // The email is that of the parked p1, whose stored session is dropped by this, while the active
  // account is set aside to return to.
  EXPECT_EQ(app_->invoke("begin_adding_account", {{"email", "p1@example.com"}}), json(nullptr));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:p1"));
  EXPECT_EQ(app_->invoke("adding_account"), json({{"email", "p1@example.com"}, {"return_email", "a@example.com"}}));

  EXPECT_EQ(app_->invoke("cancel_adding_account"), json(nullptr));
  EXPECT_TRUE(has_entry("session"));
  EXPECT_FALSE(has_entry("parked:active"));
  // Nothing is parked any more: the active account is back in "session", and cancelling does not
  // restore p1.
  EXPECT_EQ(api::load_saved_accounts(accounts_file()), api::SavedAccounts());
  EXPECT_EQ(app_->invoke("adding_account"), json(nullptr));
  // The browser sign-in begun before the cancel finds nothing pending when it comes back.
  ASSERT_TRUE(app_->control("deep_link", {{"urls", {"io.brunq.desktop://auth?code=late"}}}));
  EXPECT_EQ(app_->finish(), 0);
  // Counted after the program has ended, so a late request cannot be missed. No handoff means that
  // the late code was never exchanged.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/handoff"), 0u);
  // One event for the begin and one for the cancel; the late deep link adds none.
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 2u);
}

// A credential store that refuses writes (its disk is full): an account is never parked or brought back
// half-way, the command fails with the store's text, and both sessions stay where they were.
TEST_F(HeadlessAccounts, ARefusedCredentialWriteLeavesBothSessionsAndFailsTheCommand) {
  SmallDisk disk(1024 * 1024);
  BRUNQ_REQUIRE_SMALL_DISK(disk);
  // Only the credentials live on the small disk. accounts.json and the library stay in the home
  // folder, so it is the credential write alone that fails.
  credentials_dir_ = disk / "credentials";
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "active"}, {"email", "a@example.com"}}}}}}),
                 standin::Auth::access);
  launch("active", {});
  const json refused = {{"error", nullptr}, {"message", "couldn't store the session: No space left on device"},
                        {"status", 0}};

  // Parking: the active session stays active.
  disk.fill();
  // The disk is filled only after launch(), which itself needs room to store the session. The
  // failing step is therefore the copy to the parked entry.
  auto begun = app_->invoke("begin_adding_account", {{"email", nullptr}});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), refused);
  EXPECT_EQ(entry_tokens("session"), tokens_["active"]);
  EXPECT_FALSE(has_entry("parked:active"));
  // A failed begin must not leave an add under way, or the program would show the sign-in of
  // another account while the old one is still active.
  EXPECT_EQ(app_->invoke("adding_account"), json(nullptr));
  auto state = app_->invoke("account_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["id"], "active");

  // Bringing back: the parked session stays parked until the active entry is written.
  disk.make_room();
  // The same command passes once there is room, which sets up the opposite direction: the active
  // entry is now the one to be written.
  EXPECT_EQ(app_->invoke("begin_adding_account", {{"email", nullptr}}), json(nullptr));
  ASSERT_EQ(entry_tokens("parked:active"), tokens_["active"]);
  disk.fill();
  auto cancelled = app_->invoke("cancel_adding_account");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), refused);
  // The parked copy may be removed only after the active one is written; in the other order this
  // failure would lose the session altogether.
  EXPECT_EQ(entry_tokens("parked:active"), tokens_["active"]);
  EXPECT_FALSE(has_entry("session"));
  EXPECT_EQ(parked_ids(), std::vector<std::string>{"active"});

  // Once the store takes writes again, the account comes back whole.
  disk.make_room();
  // No second cancel is needed: with nobody signed in, account_state resumes the first parked
  // account, which is this one.
  state = app_->invoke("account_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["id"], "active");
  EXPECT_EQ(entry_tokens("session"), tokens_["active"]);
  EXPECT_FALSE(has_entry("parked:active"));
  EXPECT_EQ(app_->finish(), 0);
}

// ---- account state, switching ----

TEST_F(HeadlessAccounts, AccountStateWithNobodySignedInResumesTheFirstParkedAccount) {
  launch(std::nullopt, {"p1", "p2"});
  auto state = app_->invoke("account_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["id"], "p1");
  EXPECT_EQ(entry_tokens("session"), tokens_["p1"]);
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"p2"}));
  // One device link for this session, however often the state is asked for.
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  ASSERT_TRUE(app_->invoke("account_state"));
  auto links = standin_.requests("POST", "/v1/auth/device/sessions");
  // A resumed session is linked with an empty body; one reached through switch_account says so in
  // its body.
  EXPECT_EQ(links[0].body, "{}");
  EXPECT_EQ(links[0].bearer(), tokens_["p1"].access_token);
  EXPECT_EQ(app_->finish(), 0);
  // Checked again after the program has ended, when a second link started by the later call would
  // have shown up.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/device/sessions"), 1u);
}

TEST_F(HeadlessAccounts, AccountStateLogsOutTheParkedCopyOfTheActiveUserAndEndsTheAdd) {
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "u1"}, {"email", "u1@example.com"}}}}}}),
                 standin::Auth::access);
  // "u1" is active and also parked with a session of its own (tokens_ keeps the parked one).
  launch("u1", {"u1", "p2"}, api::Adding("p2", std::nullopt));
  ASSERT_TRUE(app_->invoke("account_state"));
  auto logouts = standin_.requests("POST", "/v1/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  // The refresh token is that of the parked copy. Logging out with the other one would end the
  // session in use.
  EXPECT_EQ(logouts[0].bearer(), tokens_["u1"].refresh_token);
  // Both the duplicate and the add are gone from the file, while the unrelated p2 stays parked.
  EXPECT_EQ(api::load_saved_accounts(accounts_file()),
            api::SavedAccounts({api::Parked("p2", "p2@example.com")}, std::nullopt));
  EXPECT_FALSE(has_entry("parked:u1"));
  EXPECT_TRUE(has_entry("session"));
  EXPECT_TRUE(Headless::eventually([&] { return tray_email() == "u1@example.com"; }));
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessAccounts, AccountStateAfterTheSessionIsRefusedForgetsTheUsersPages) {
  pages_ = {{"u1", "org-demo"}, {"u1", "org-other"}, {"u2", "org-demo"}};
  standin_.route("GET", "/v1/state",
                 standin::Reply::with_json(200, {{"data", {{"user", {{"id", "u1"}, {"email", "u1@example.com"}}}}}}),
                 standin::Auth::access);
  launch("u1", {});
  ASSERT_TRUE(app_->invoke("account_state"));
  // Once the tray shows the email the program knows whose session it holds, which it needs in
  // order to find that user's pages after the refusal.
  ASSERT_TRUE(Headless::eventually([&] { return tray_email() == "u1@example.com"; }));
  standin_.revoke_sessions();
  // A refused session is answered as signed out, with null, not as an error.
  EXPECT_EQ(app_->invoke("account_state"), json(nullptr));
  EXPECT_FALSE(has_entry("session"));
  EXPECT_TRUE(Headless::eventually([&] { return tray_email().empty(); }));
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_FALSE(has_page("u1", "org-demo"));
  EXPECT_FALSE(has_page("u1", "org-other"));
  EXPECT_TRUE(has_page("u2", "org-demo"));
}

TEST_F(HeadlessAccounts, SwitchingAccountsParksTheActiveOneAndLinksTheNewSession) {
  launch("a", {"b", "c"});
  EXPECT_EQ(app_->invoke("switch_account", {{"userId", "b"}, {"organizationId", "org-demo"}}), json(nullptr));
  // The switch's own requests, then the new session's device link, which goes out in the background.
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  // The state is asked with a's session before it is parked and with b's after it is restored. b
  // is already in org-demo, so no workspace is selected.
  EXPECT_EQ(sent_with_bearers(standin_, tokens_),
            std::vector<std::string>(
                {"GET /v1/state a access", "GET /v1/state b access", "POST /v1/auth/device/sessions b access"}));
  EXPECT_EQ(entry_tokens("session"), tokens_["b"]);
  EXPECT_EQ(entry_tokens("parked:a"), tokens_["a"]);
  EXPECT_FALSE(has_entry("parked:b"));
  // The account switched away from goes to the front of the list: from b, c it becomes a, c.
  EXPECT_EQ(parked_ids(), std::vector<std::string>({"a", "c"}));
  EXPECT_EQ(standin_.requests("POST", "/v1/auth/device/sessions")[0].body, R"({"switched":true})");

  // Back to A in its other workspace: the state names org-demo, so the workspace is selected.
  standin_.clear_log();
  EXPECT_EQ(app_->invoke("switch_account", {{"userId", "a"}, {"organizationId", "org-second"}}), json(nullptr));
  auto selects = standin_.requests("POST", "/v1/auth/select-organization");
  ASSERT_EQ(selects.size(), 1u);
  // Selecting a workspace takes the refresh token, unlike the state requests, which use the access
  // token.
  EXPECT_EQ(selects[0].bearer(), tokens_["a"].refresh_token);
  auto state = app_->invoke("account_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["organization"]["id"], "org-second");
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 2u);
}

TEST_F(HeadlessAccounts, AFailedSwitchPutsBothAccountsBack) {
  struct Case {
    const char* name;
    // Sets the answers that make this case fail, before the program starts.
    std::function<void(standin::Standin&)> script;
    std::optional<std::string> organization;
    // When false, b's credential is deleted after launch while accounts.json still lists the
    // account.
    bool b_has_credential;
    json error;
    // The order tells how far the switch got. After a restore that had to be undone b is put back
    // at the end, giving c, b; when its credential is missing the list stays b, c.
    std::vector<std::string> parked_after;
  };
  const json a_state = {{"data", {{"user", {{"id", "a"}, {"email", "a@example.com"}}}}}};
  const std::vector<Case> cases = {
      {"the state fails after the restore",
       [&](standin::Standin& s) {
         // Replies are used in turn: the first tells who is active, the second fails for b once it
         // is restored, and the third serves a again.
         s.route("GET", "/v1/state",
                 std::vector<standin::Reply>{standin::Reply::with_json(200, a_state),
                                             standin::Reply::with_json(500, {{"message", "down"}}),
                                             standin::Reply::with_json(200, a_state)});
       },
       std::nullopt, true, {{"error", nullptr}, {"message", "down"}, {"status", 500}}, {"c", "b"}},
      {"the workspace answer has no refresh token",
       [&](standin::Standin& s) {
         // An access token alone is not enough: without a refresh token the new session could not
         // be kept, so the switch has to be undone.
         s.route("POST", "/v1/auth/select-organization",
                 standin::Reply::with_json(200, {{"data", {{"access_token", "x"}}}}));
       },
       "org-second", true,
       {{"error", nullptr}, {"message", "the workspace switch answered without tokens"}, {"status", 0}}, {"c", "b"}},
      {"the target has no credential", [](standin::Standin&) {}, std::nullopt, false,
       {{"error", nullptr}, {"message", "that account's session is gone"}, {"status", 0}}, {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's answers, which would otherwise make this one fail for the wrong
    // reason.
    standin_.clear_routes();
    c.script(standin_);
    launch("a", {"b", "c"});
    if (!c.b_has_credential) {
      ASSERT_TRUE(store_->remove(api::parked_entry(kAppId, "b")));
    }
    json args = {{"userId", "b"}, {"organizationId", nullptr}};
    if (c.organization) args["organizationId"] = *c.organization;
    auto switched = app_->invoke("switch_account", args);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error(), c.error);
    // Whatever the failure, a is active again with the very tokens it had, and no parked copy of
    // it is left.
    EXPECT_EQ(entry_tokens("session"), tokens_["a"]);
    EXPECT_FALSE(has_entry("parked:a"));
    EXPECT_EQ(has_entry("parked:b"), c.b_has_credential);
    if (c.b_has_credential) {
      EXPECT_EQ(entry_tokens("parked:b"), tokens_["b"]);
    }
    EXPECT_EQ(parked_ids(), c.parked_after);
    EXPECT_EQ(app_->finish(), 0);
    // A failed switch also announces a change, once, but no device link goes out for a session
    // that did not stay.
    EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
    EXPECT_EQ(standin_.count("POST", "/v1/auth/device/sessions"), 0u);
  }
}

TEST_F(HeadlessAccounts, WorkspacesAndTheirSwitch) {
  launch(std::nullopt, {});
  auto signed_out = app_->invoke("workspaces");
  ASSERT_FALSE(signed_out);
  // The 401 is the program's own answer: as the next check shows, no request was made.
  EXPECT_EQ(signed_out.error(), json({{"error", "signed_out"}, {"message", "signed out"}, {"status", 401}}));
  EXPECT_TRUE(account_requests(standin_).empty());
  EXPECT_EQ(app_->finish(), 0);

  launch("a", {});
  auto listed = app_->invoke("workspaces");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(app_->invoke("switch_workspace", {{"organizationId", "org-second"}}), json(nullptr));
  // Selecting a workspace gives the session new tokens, so the stored pair must no longer be the
  // one from launch.
  EXPECT_NE(entry_tokens("session"), tokens_["a"]);
  auto state = app_->invoke("account_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["organization"]["id"], "org-second");
  // The state starts a device link in the background; it is answered before the program ends.
  ASSERT_TRUE(Headless::eventually([&] { return standin_.count("POST", "/v1/auth/device/sessions") == 1; }));
  ASSERT_TRUE(app_->invoke("preferences"));
  EXPECT_EQ(app_->finish(), 0);
  // The event belongs to the workspace switch; listing workspaces and reading the state send none.
  EXPECT_EQ(app_->events("brunq://account-changed").size(), 1u);
}

}  // namespace
}  // namespace brunq::test
