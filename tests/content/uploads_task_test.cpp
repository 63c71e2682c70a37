// The background uploads against the stand-in service: the note step's outcomes on a library file, one pass
// for the active and the parked accounts (with their own sessions under the in-memory secret store), and the
// task's start-up delay, wake-ups and interval on the test clock.
#include "content/uploads_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/time.h"
#include "core/app_state.h"
#include "content/purge.h"
#include "core/config.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/signed_in.h"
#include "support/sleeper_wait.h"
#include "support/temp_dir.h"
#include "take_fixtures.h"

namespace brunq::content {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;
using Rows = std::vector<std::vector<std::string>>;

constexpr std::string_view kTaskApp = "io.brunq.test";
constexpr const char* kFeatures = "/v1/policy/features";

class UploadsTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_.start();
    signed_in_.emplace(standin_, kTaskApp);
    state_ = std::make_shared<core::AppState>(core::app_config(), signed_in_->client(api::default_http_options()),
                                              std::nullopt);
    state_->recorder = std::make_shared<recorder::Recorder>(*clock_);
    state_->platform.m4a_encoder = encoder_;
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    store_->set_clock_for_tests([this] { return now_; });
    ASSERT_TRUE(state_->store.set(store_));
    fs::create_directories(dir_ / "recordings");
  }
  void TearDown() override {
    runtime_.shutdown();
    standin_.stop();
  }

  UploadsTask task() {
    return UploadsTask{.state = state_, .runtime = &runtime_, .accounts_file = dir_ / "accounts.json",
                       .unreadable = &unreadable_};
  }
  void sign_in(const std::string& user, std::optional<std::string> workspace = std::nullopt) {
    **state_->sign_in.user_id.lock() = user;
    **state_->sign_in.organization_id.lock() = std::move(workspace);
  }
  // A parked account in accounts.json (file order is call order) with a session of its own; answers its token.
  std::string park(const std::string& user, std::optional<std::string> workspace = std::nullopt) {
    auto saved = api::load_saved_accounts(dir_ / "accounts.json");
    saved.parked.push_back(api::Parked{user, user + "@example.com", std::nullopt, std::nullopt, std::move(workspace)});
    api::save_saved_accounts(dir_ / "accounts.json", saved);
    auto pair = standin_.issue_session(user);
    api::store_session(api::parked_entry(state_->config.app_id, user), api::Tokens{pair.access_token, pair.refresh_token});
    return pair.access_token;
  }
  void meeting(const std::string& id, const std::string& owner, std::optional<std::string> workspace) {
    store_->upsert_meeting(id, owner, workspace, "2026-03-01T09:00:00.000Z", "2026-03-01T09:30:00.000Z", false);
  }
  // An ended take of one microphone track (already encoded), or a cut-off one when `ended` is false.
  void take(const std::string& id, const std::string& meeting_id, const std::string& owner, bool ended = true) {
    fs::path mic = dir_ / "recordings" / (id + "-microphone.wav");
    test::write_wav(mic, test::seconds_of(1));
    ASSERT_TRUE(store_->insert_recording_row(id, meeting_id, owner, 1000, mic, std::nullopt));
    if (ended) {
      ASSERT_TRUE(store_->mark_recording_ended(id, 2000, false));
    }
    standin_.route("POST", "/v1/meetings/" + meeting_id + "/recordings", Reply::with_json(201, {{"data", nullptr}}),
                   Auth::access);
  }
  void note(const std::string& meeting_id, const std::string& owner, const std::string& text, std::int64_t revision) {
    store_->upsert_notes(meeting_id, owner, text, revision);
    standin_.route("PUT", notebook(meeting_id), Reply::with_json(200, {{"revision", revision + 1}}), Auth::access);
  }
  static std::string notebook(const std::string& meeting_id) { return "/v1/meetings/" + meeting_id + "/notebook"; }

  Rows note_row(const std::string& meeting_id) {
    return store::test::RawDb(dir_ / "brunq.sqlite")
        .rows("SELECT synced_text IS text, revision, upload_attempts, COALESCE(upload_error, '') FROM meeting_notes "
              "WHERE meeting_id = '" + meeting_id + "'");
  }
  bool recording_row(const std::string& id) {
    return !store::test::RawDb(dir_ / "brunq.sqlite")
                .rows("SELECT id FROM meeting_recordings WHERE id = '" + id + "'")
                .empty();
  }

  void run(asio::awaitable<void> step) {
    auto done = asio::co_spawn(runtime_.executor(), std::move(step), asio::use_future);
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    done.get();
  }
  void pass(bool launch = false) { run(uploads_pass(task(), launch)); }

  // "METHOD path" of every logged request, in arrival order (refreshes and the like left out).
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : standin_.requests())
      if (r.path.rfind("/v1/auth", 0) != 0) out.push_back(r.method + " " + r.path);
    return out;
  }

  brunq::test::TempDir dir_;
  base::SystemTime now_ = *base::parse_rfc3339("2026-03-01T10:00:00.000Z");
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 2, "uploads-task-rt", clock_};
  std::shared_ptr<test::CopyingEncoder> encoder_ = std::make_shared<test::CopyingEncoder>();
  recorder::UnreadableTranscripts unreadable_{dir_ / "unreadable-transcripts.json"};
  standin::Standin standin_;
  std::optional<brunq::test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
  std::shared_ptr<store::Store> store_;
};

// ---- sync_note ----------------------------------------------------------------------------------------------

struct NoteCase {
  const char* name;
  std::vector<Reply> put;
  std::optional<Reply> get;  // the GET after a conflict
  bool synced;
  std::int64_t revision;  // the row's revision afterwards
  std::string error;      // the row's upload_error afterwards
};

class SyncNote : public UploadsTaskTest, public testing::WithParamInterface<NoteCase> {};

TEST_P(SyncNote, SettlesTheRow) {
  const NoteCase& c = GetParam();
  store_->upsert_notes("m-1", "user-1", "agenda", 3);
  standin_.route("PUT", notebook("m-1"), c.put, Auth::access);
  if (c.get) standin_.route("GET", notebook("m-1"), *c.get, Auth::access);
  auto rows = store_->pending_note_rows("user-1", std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  run(sync_note(rows[0], state_->api_client, store_));

  auto puts = standin_.requests("PUT", notebook("m-1"));
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].json, (json{{"text", "agenda"}, {"revision", 3}}));
  EXPECT_EQ(standin_.count("GET", notebook("m-1")), c.get ? 1u : 0u);
  EXPECT_EQ(note_row("m-1"), (Rows{{c.synced ? "1" : "0", std::to_string(c.revision), c.synced ? "0" : "1", c.error}}));
  // A settled row is no longer due; a failed one waits for its back-off.
  EXPECT_TRUE(store_->pending_note_rows("user-1", std::nullopt).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SyncNote,
    testing::Values(
        NoteCase{"Revision", {Reply::with_json(200, {{"revision", 8}})}, std::nullopt, true, 8, ""},
        NoteCase{"NoRevision", {Reply::with_json(200, {{"text", "agenda"}})}, std::nullopt, true, 4, ""},
        NoteCase{"Forbidden", {Reply::with_json(403, {{"message", "no"}})}, std::nullopt, true, 3, ""},
        NoteCase{"NotFound", {Reply::with_json(404, {{"message", "gone"}})}, std::nullopt, true, 3, ""},
        NoteCase{"ConflictSameText", {Reply::with_json(409, nullptr)},
                 Reply::with_json(200, {{"text", "agenda"}, {"revision", 9}}), true, 9, ""},
        NoteCase{"ConflictSameTextNoRevision", {Reply::with_json(409, nullptr)},
                 Reply::with_json(200, {{"text", "agenda"}}), true, 3, ""},
        NoteCase{"ConflictOtherText", {Reply::with_json(409, nullptr)},
                 Reply::with_json(200, {{"text", "minutes"}, {"revision", 9}}), false, 3, "changed on another device"},
        NoteCase{"ConflictFailingGet", {Reply::with_json(409, nullptr)}, Reply::with_json(500, nullptr), false, 3,
                 "changed on another device"},
        NoteCase{"ServerError", {Reply::with_json(500, {{"message", "db down"}})}, std::nullopt, false, 3,
                 "db down"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one pass ---------------------------------------------------------------------------------------------

TEST_F(UploadsTaskTest, TheActiveAccountSendsRecordingsThenScreenshotsThenNotesOfItsWorkspace) {
  sign_in("user-1", "org-a");
  meeting("m-1", "user-1", "org-a");
  meeting("m-2", "user-1", "org-b");
  note("m-1", "user-1", "first", 1);
  note("m-2", "user-1", "other workspace", 1);
  note("m-3", "user-1", "no meeting row", 1);  // sent: its meeting is not in the library
  fs::path png = dir_ / "s1.png";
  test::write_text(png, "png");
  ASSERT_TRUE(store_->insert_screenshot_row("s1", "m-1", "user-1", 500, png));
  standin_.route("POST", "/v1/meetings/m-1/annotations/screenshots", Reply::with_json(201, nullptr), Auth::access);
  take("t1", "m-1", "user-1");
  take("t2", "m-2", "user-1");

  pass();
  // m-1 ended but was never finished on the service: the pass finishes it first (m-2 is another workspace's),
  // once the service said it has no end for it.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/meetings/m-1", "PATCH /v1/meetings/m-1",
                                              "POST /v1/meetings/m-1/recordings",
                                              "POST /v1/meetings/m-1/annotations/screenshots",
                                              "PUT /v1/meetings/m-1/notebook", "PUT /v1/meetings/m-3/notebook"}));
  EXPECT_FALSE(recording_row("t1"));
  EXPECT_TRUE(recording_row("t2"));
  EXPECT_EQ(standin_.count("GET", kFeatures), 0u);  // no feature check for the active account
}

TEST_F(UploadsTaskTest, ACutOffTakeIsTakenOnlyByTheLaunchPassAndNeverWhileItRuns) {
  sign_in("user-1");
  take("t1", "m-1", "user-1", /*ended=*/false);
  pass(/*launch=*/false);
  EXPECT_TRUE(sent().empty());
  pass(/*launch=*/true);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/meetings/m-1/recordings"}));
  EXPECT_FALSE(recording_row("t1"));
}

// A take whose row a stop could not mark ended (a full disk) is not left for the next launch: the next pass ends
// it on its file and sends it. Another unended row, not the stop's, still waits for a launch.
TEST_F(UploadsTaskTest, ATakeAStopCouldNotEndIsTakenByTheNextPass) {
  sign_in("user-1");
  take("t1", "m-1", "user-1", /*ended=*/false);
  take("t2", "m-2", "user-1", /*ended=*/false);
  state_->recorder->unended_takes->add("t1");
  pass(/*launch=*/false);
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/meetings/m-1/recordings"}));
  EXPECT_FALSE(recording_row("t1"));
  EXPECT_TRUE(recording_row("t2"));
  const auto upload = standin_.requests("POST", "/v1/meetings/m-1/recordings").at(0);
  std::map<std::string, std::string> fields;
  for (const auto& part : upload.parts) fields[part.name] = part.data;
  EXPECT_EQ(fields["start_ms"], "1000");
  EXPECT_EQ(fields["end_ms"], "2000");
}

// A launch pass before the active account is known serves nobody: the next pass, once it is, still takes the
// takes the last run cut off.
TEST_F(UploadsTaskTest, ACutOffTakeIsTakenByTheFirstPassThatKnowsTheActiveAccount) {
  take("t1", "m-1", "user-1", /*ended=*/false);
  runtime_.spawn(uploads_task(task()), "uploads");
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 20s));
  EXPECT_EQ(clock_->advance(20s), 1u);
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 60s));
  EXPECT_TRUE(sent().empty());

  sign_in("user-1");
  state_->uploads_wake.raise();
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return !recording_row("t1"); }));
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/meetings/m-1/recordings"}));
}

TEST_F(UploadsTaskTest, AFailedNoteKeepsItsBackOffHoweverOftenAPassRuns) {
  sign_in("user-1");
  store_->upsert_notes("m-1", "user-1", "agenda", 1);
  standin_.route("PUT", notebook("m-1"), Reply::with_json(500, nullptr), Auth::access);
  pass();
  pass();
  pass();
  EXPECT_EQ(standin_.count("PUT", notebook("m-1")), 1u);
  now_ += 31s;  // past the first back-off
  pass();
  EXPECT_EQ(standin_.count("PUT", notebook("m-1")), 2u);
  EXPECT_EQ(note_row("m-1")[0][2], "2");
}

// A finish the service turned away waits as long as its "Retry-After" asks when that is longer than the back-off,
// on the task clock; without the header, the back-off alone.
TEST_F(UploadsTaskTest, AFinishTurnedAwayWaitsAsTheServiceAsks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {"Retry-After: 120", {{"Retry-After", "120"}}, 120s},
      {"Retry-After shorter than the back-off", {{"Retry-After", "5"}}, 30s},
      {"no Retry-After", {}, 30s},
  };
  sign_in("user-1");
  const UploadsTask t = task();  // one task: the back-off lives in it
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m-" + std::to_string(++n);
    const std::string path = "/v1/meetings/" + id;
    meeting(id, "user-1", std::nullopt);
    Reply busy = Reply::with_json(429, {{"message", "slow down"}, {"error", "rate_limited"}});
    busy.headers = c.headers;
    standin_.route("PATCH", path, busy, Auth::access);
    run(uploads_pass(t, false));
    ASSERT_EQ(standin_.count("PATCH", path), 1u);
    clock_->advance(c.wait - 1s);
    run(uploads_pass(t, false));
    EXPECT_EQ(standin_.count("PATCH", path), 1u);
    standin_.route("PATCH", path, Reply::with_json(200, nullptr), Auth::access);
    clock_->advance(1s);
    run(uploads_pass(t, false));
    EXPECT_EQ(standin_.count("PATCH", path), 2u);
    EXPECT_TRUE(store_->meeting_completed(id));
  }
}

// A discarded meeting whose deletion failed: sent again after the back-off until the service takes it, for the
// active account and a parked one alike; a 404 (nothing left there to delete) drops it too.
TEST_F(UploadsTaskTest, ARememberedDeletionIsSentAgainAfterItsBackOffUntilTheServiceTakesIt) {
  sign_in("user-1");
  park("p1");
  standin_.route("GET", kFeatures, Reply::with_json(200, {{"data", json::object()}}), Auth::access);
  const api::ApiError refused{"cannot delete now", std::nullopt, 500};
  for (const char* id : {"m-1", "m/2"}) remember_failed_deletion(*store_, id, "user-1", refused);
  remember_failed_deletion(*store_, "m-3", "p1", refused);
  remember_failed_deletion(*store_, "m-gone", "user-1", api::ApiError{"gone", std::nullopt, 404});
  standin_.route("DELETE", "/v1/meetings/m-1", Reply::with_json(500, {{"message", "still not"}}), Auth::access);
  standin_.route("DELETE", "/v1/meetings/m%2F2", Reply::with_json(404, {{"message", "no such meeting"}}),
                 Auth::access);
  standin_.route("DELETE", "/v1/meetings/m-3", Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  auto deletions = [&] {
    return store::test::RawDb(dir_ / "brunq.sqlite")
        .rows("SELECT meeting_id, owner_user_id, upload_attempts FROM meeting_deletions ORDER BY meeting_id");
  };

  pass();  // nothing is due before the first back-off
  EXPECT_TRUE(sent().empty());
  now_ += 31s;
  pass();
  EXPECT_EQ(standin_.count("DELETE", "/v1/meetings/m-1"), 1u);
  EXPECT_EQ(standin_.count("DELETE", "/v1/meetings/m%2F2"), 1u);
  EXPECT_EQ(standin_.count("DELETE", "/v1/meetings/m-3"), 1u);
  EXPECT_EQ(deletions(), (Rows{{"m-1", "user-1", "2"}}));

  standin_.route("DELETE", "/v1/meetings/m-1", Reply::with_json(200, {{"data", nullptr}}), Auth::access);
  now_ += 31s;
  pass();  // the second back-off is a minute
  EXPECT_EQ(standin_.count("DELETE", "/v1/meetings/m-1"), 1u);
  now_ += 30s;
  pass();
  EXPECT_EQ(standin_.count("DELETE", "/v1/meetings/m-1"), 2u);
  EXPECT_TRUE(deletions().empty());
}

TEST_F(UploadsTaskTest, WithoutALibraryNothingIsReadOrSentForAnyone) {
  auto bare = std::make_shared<core::AppState>(core::app_config(), state_->api_client, std::nullopt);
  **bare->sign_in.user_id.lock() = "user-1";
  park("p1");
  note("m-1", "user-1", "agenda", 1);
  UploadsTask t = task();
  t.state = bare;
  run(uploads_pass(t, true));
  EXPECT_TRUE(sent().empty());
}

// Signed out: the parked account's work goes out with its own session, meetings first, each item in order.
TEST_F(UploadsTaskTest, AParkedAccountIsServedWithItsOwnSessionAfterItsFeatureCheck) {
  const std::string token = park("p1", "org-p");
  standin_.route("GET", kFeatures, Reply::with_json(200, {{"recording", {{"available", true}}}}), Auth::access);
  meeting("m-p", "p1", "org-p");
  take("tp", "m-p", "p1");
  note("m-p", "p1", "parked notes", 2);
  take("tx", "m-x", "someone-else");

  standin_.route("PATCH", "/v1/meetings/m-p", Reply::with_json(200, nullptr), Auth::access);

  pass();
  // The meeting left unfinished goes first, then its recording, then its notes.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/policy/features", "GET /v1/meetings/m-p",
                                              "PATCH /v1/meetings/m-p", "POST /v1/meetings/m-p/recordings",
                                              "PUT /v1/meetings/m-p/notebook"}));
  for (const auto& r : standin_.requests()) {
    if (r.path.rfind("/v1/auth", 0) != 0) {
      EXPECT_EQ(r.bearer(), token) << r.path;
    }
  }
  EXPECT_FALSE(recording_row("tp"));
  EXPECT_TRUE(recording_row("tx"));
}

struct FeatureCase {
  const char* name;
  Reply answer;
  bool served;
};

class ParkedFeatures : public UploadsTaskTest, public testing::WithParamInterface<FeatureCase> {};

TEST_P(ParkedFeatures, DecideWhetherTheParkedAccountIsServed) {
  sign_in("user-1");
  park("p1");
  standin_.route("GET", kFeatures, GetParam().answer, Auth::access);
  take("tp", "m-p", "p1");
  pass();
  EXPECT_EQ(standin_.count("GET", kFeatures), 1u);
  EXPECT_EQ(standin_.count("POST", "/v1/meetings/m-p/recordings"), GetParam().served ? 1u : 0u);
  EXPECT_EQ(recording_row("tp"), !GetParam().served);
  if (!GetParam().served) {
    // Nothing touched: the row is still due for the next pass.
    EXPECT_EQ(store_->pending_recording_rows("p1", std::nullopt, false).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ParkedFeatures,
    testing::Values(FeatureCase{"NoMember", Reply::with_json(200, json::object()), true},
                    FeatureCase{"AvailableNotBoolean",
                                Reply::with_json(200, {{"cloud_meetings", {{"available", "no"}}}}), true},
                    FeatureCase{"Available", Reply::with_json(200, {{"cloud_meetings", {{"available", true}}}}), true},
                    FeatureCase{"Unavailable", Reply::with_json(200, {{"cloud_meetings", {{"available", false}}}}),
                                false},
                    FeatureCase{"RequestFails", Reply::with_json(500, nullptr), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadsTaskTest, AParkedAccountWithNothingDueCostsNoRequestAndTheActiveUserIsNotServedTwice) {
  sign_in("user-1");
  park("p-idle");
  park("user-1");  // listed while active
  take("t1", "m-1", "user-1");
  pass();
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/meetings/m-1/recordings"}));
}

TEST_F(UploadsTaskTest, AParkedAccountWhoseTokensAreGoneSendsNothing) {
  park("p1");
  api::delete_credential(api::parked_entry(state_->config.app_id, "p1"));
  take("tp", "m-p", "p1");
  pass();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(recording_row("tp"));
}

// ---- the task's timing ------------------------------------------------------------------------------------

TEST_F(UploadsTaskTest, TheTaskWaitsForItsDelayThenPassesOnEveryWakeOrInterval) {
  // A parked account refused by its features: every pass asks once and sends nothing else.
  park("p1");
  standin_.route("GET", kFeatures, Reply::with_json(200, {{"cloud_meetings", {{"available", false}}}}), Auth::access);
  take("tp", "m-p", "p1");
  runtime_.spawn(uploads_task(task()), "uploads");
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 20s));
  EXPECT_EQ(clock_->advance(19s), 0u);
  EXPECT_TRUE(sent().empty());
  for (int i = 0; i < 10; ++i) state_->uploads_wake.raise();  // held while the task is not waiting: one wake
  EXPECT_EQ(clock_->advance(1s), 1u);
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return standin_.count("GET", kFeatures) == 2; }));
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 60s));
  EXPECT_EQ(standin_.count("GET", kFeatures), 2u);

  state_->uploads_wake.raise();  // while waiting: a pass at once
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return standin_.count("GET", kFeatures) == 3; }));
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 60s));
  EXPECT_EQ(clock_->advance(60s), 1u);  // no wake: the interval
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return standin_.count("GET", kFeatures) == 4; }));
}

// Wake-ups raised while a pass runs are held as one: exactly one more pass follows at once, then the interval.
TEST_F(UploadsTaskTest, TenWakesDuringAPassGiveExactlyOneMorePass) {
  park("p1");
  auto state = state_;
  auto asked = std::make_shared<std::atomic<int>>(0);
  standin_.route(
      "GET", kFeatures,
      [state, asked](const standin::LoggedRequest&) {
        // Answered from inside the pass, while the task waits for no wake-up.
        if (++*asked == 1)
          for (int i = 0; i < 10; ++i) state->uploads_wake.raise();
        return Reply::with_json(200, {{"cloud_meetings", {{"available", false}}}});
      },
      Auth::access);
  take("tp", "m-p", "p1");
  runtime_.spawn(uploads_task(task()), "uploads");
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 20s));
  EXPECT_EQ(clock_->advance(20s), 1u);
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return *asked == 2; }));
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 60s));
  EXPECT_EQ(*asked, 2);
  EXPECT_EQ(clock_->advance(60s), 1u);
  ASSERT_TRUE(brunq::test::Headless::eventually([&] { return *asked == 3; }));
  ASSERT_TRUE(brunq::test::asleep_for(*clock_, 60s));
  EXPECT_EQ(*asked, 3);
}

}  // namespace
}  // namespace brunq::content
