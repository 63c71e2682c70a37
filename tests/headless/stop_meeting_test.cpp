// Stopping a meeting end to end through brunq-headless: the stand-in service and speech provider in demo mode,
// the fake captures, the library on disk and the driver's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/time.h"
#include "standin/provider.h"
#include "standin/proxy.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "support/headless.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

struct Launch {
  bool library = true;
  bool short_waits = false;
  bool tray_host = true;
  bool proxy = false;  // the service reached through a loopback proxy the test can stop
};

class HeadlessStop : public testing::Test {
 protected:
  void SetUp() override { provider_.start(); }

  void launch(Launch how = {}) {
    service_ = std::make_unique<standin::Standin>(
        standin::Options{.demo = true, .demo_provider_url = provider_.url("/deepgram")});
    service_->start();
    std::string url = service_->base_url();
    if (how.proxy) {
      proxy_ = std::make_unique<standin::LoopbackProxy>(service_->port());
      proxy_->start();
      url = "http://127.0.0.1:" + std::to_string(proxy_->port());
    }
    Headless::Options options{.env = {{"BRUNQ_API_URL", url},
                                      {"BRUNQ_ANALYTICS_URL", service_->base_url() + "/"},
                                      {"BRUNQ_TEST_ANALYTICS_KEY", "phc_test"}},
                              .start = false};
    if (!how.library) options.env.emplace_back("BRUNQ_TEST_NO_LIBRARY", "1");
    if (how.short_waits) options.env.emplace_back("BRUNQ_TEST_WAITS", "1");
    if (!how.tray_host) options.env.emplace_back("BRUNQ_HEADLESS_TRAY_HOST", "none");
    app_ = std::make_unique<Headless>(std::move(options));
    auto pair = service_->issue_session("u1");
    auto credentials = api::make_file_secret_store(app_->home() / "credentials.json");
    ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                   api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    app_->start();
  }

  // Starts a recording of the microphone alone: spoken words, or a tone.
  std::string start(bool speech) {
    json microphone = json{{"tone", 440}};
    if (speech) {
      if (!speak_to_wav(dir_ / "microphone.wav", "Hello everyone, thanks for joining the weekly sync.")) {
        ADD_FAILURE() << "espeak-ng failed";
        return {};
      }
      microphone = json{{"wav", (dir_ / "microphone.wav").string()}};
    }
    auto played = app_->control("fake_capture", {{"microphone", microphone}, {"system", nullptr}});
    EXPECT_TRUE(played) << played.error();
    auto started = app_->control("recorder", {{"action", "start"}});
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return (*started)["meeting_id"].get<std::string>();
  }

  std::filesystem::path library_file() const { return app_->app_data_dir() / "brunq.sqlite"; }
  std::filesystem::path marker_file() const { return app_->app_data_dir() / "recording.json"; }

  // Until the library holds a line of the meeting.
  bool line_stored(const std::string& meeting_id) {
    return Headless::eventually(
        [&] {
          if (!std::filesystem::exists(library_file())) return false;
          store::test::RawDb db(library_file());
          return !db.rows("SELECT id FROM transcript_segments WHERE meeting_id = '" + meeting_id + "'").empty();
        },
        60s);
  }

  // The meeting's row: ended_at, last_seen_at, completed_at (empty text for NULL).
  std::vector<std::string> meeting_row(const std::string& meeting_id) {
    store::test::RawDb db(library_file());
    auto rows = db.rows("SELECT IFNULL(ended_at, ''), last_seen_at, IFNULL(completed_at, '') FROM meetings WHERE id = '" +
                        meeting_id + "'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  // The finishing requests of the meeting, in the order they arrived.
  std::vector<std::string> finishing_requests(const std::string& meeting_id) {
    const std::string base = "/v1/meetings/" + meeting_id;
    std::vector<std::string> out;
    for (const auto& r : service_->requests()) {
      if (r.path == base || r.path == base + "/segments" || r.path == base + "/note/generate/start")
        out.push_back(r.method + " " + r.path.substr(base.size()));
    }
    return out;
  }

  std::vector<json> queued_events(const std::string& name) {
    std::vector<json> out;
    json queue = json::parse(read_text(app_->app_data_dir() / "analytics-queue.json"), nullptr, false);
    if (!queue.is_array()) return out;
    for (const auto& e : queue)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }

  bool recording_false_sent() {
    for (const auto& e : app_->events("brunq://recording"))
      if (e["payload"] == false) return true;
    return false;
  }

  TempDir dir_;
  standin::Provider provider_{standin::ProviderOptions{.demo = true}};
  std::unique_ptr<standin::Standin> service_;
  std::unique_ptr<standin::LoopbackProxy> proxy_;
  std::unique_ptr<Headless> app_;
};

TEST_F(HeadlessStop, WithNothingRecordingTheAnswerIsNotRecordingAndThePagesAreToldSo) {
  launch();
  auto stopped = app_->invoke("stop_meeting");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), (json{{"error", nullptr}, {"message", "not recording"}, {"status", 0}}));
  ASSERT_TRUE(app_->wait_event("brunq://recording"));
  EXPECT_TRUE(recording_false_sent());
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessStop, AStopClosesTheTakeSavesTheNotebookAndCompletesTheMeeting) {
  launch();
  const std::string meeting_id = start(true);
  ASSERT_FALSE(meeting_id.empty());
  ASSERT_TRUE(line_stored(meeting_id));

  // A notebook whose first send failed, so the stop has text to send; the send checks that the take's end was
  // announced before it.
  const std::string notebook = "/v1/meetings/" + meeting_id + "/notebook";
  auto puts = std::make_shared<std::atomic<int>>(0);
  auto take_ended_first = std::make_shared<std::atomic<bool>>(false);
  Headless* app = app_.get();
  service_->route("PUT", notebook, [puts, take_ended_first, app](const standin::LoggedRequest& req) {
    if (++*puts == 1) return Reply::with_json(503, {{"message", "later"}});
    take_ended_first->store(Headless::eventually(
        [app] {
          for (const auto& e : app->events("brunq://audio-recording"))
            if (e["payload"] == false) return true;
          return false;
        },
        5s));
    return Reply::with_json(200, {{"data", {{"text", req.json.value()["text"]}, {"revision", 1}}}});
  }, Auth::access);
  auto written = app_->invoke("notebook_write", {{"text", "action items"}, {"from", "page"}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error()["status"], 503);

  // A take long enough to be kept.
  auto toggled = app_->invoke("toggle_audio_recording");
  ASSERT_TRUE(toggled) << toggled.error();
  const auto folder = app_->app_data_dir() / "recordings" / meeting_id;
  ASSERT_TRUE(Headless::eventually([&] {
    if (!std::filesystem::exists(folder)) return false;
    for (const auto& f : std::filesystem::directory_iterator(folder))
      if (f.path().filename().string().ends_with("-microphone.wav") && f.file_size() > 100000) return true;
    return false;
  }));

  // 61.9 s of recording count as 61.
  ASSERT_TRUE(app_->control("clock", {{"advance", 61.9}}));
  const std::int64_t id = app_->send_invoke("stop_meeting");
  json answer = app_->answer(id, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["meeting_id"], meeting_id);
  const auto lines = answer["ok"]["lines"].get<std::uint64_t>();
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(answer["ok"]["notes_started"], true);
  // The members in their order, as written.
  for (const auto& text : app_->line_texts()) {
    if (text.find("\"id\":" + std::to_string(id) + ",") == std::string::npos) continue;
    EXPECT_NE(text.find(R"({"meeting_id":)"), std::string::npos) << text;
    EXPECT_LT(text.find("\"lines\""), text.find("\"notes_started\"")) << text;
  }

  EXPECT_EQ(*puts, 2);
  EXPECT_TRUE(take_ended_first->load());
  EXPECT_EQ(finishing_requests(meeting_id),
            (std::vector<std::string>{"POST /segments", "PATCH ", "POST /note/generate/start"}));
  EXPECT_TRUE(recording_false_sent());
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
  ASSERT_TRUE(Headless::eventually([&] { return !queued_events("meeting_ended").empty(); }));
  const json ended = queued_events("meeting_ended").at(0)["properties"];
  EXPECT_EQ(ended["kind"], "meeting");
  EXPECT_EQ(ended["mode"], "cloud");
  EXPECT_EQ(ended["duration_seconds"], 61);
  EXPECT_EQ(ended["line_count"], lines);
  EXPECT_TRUE(ended["finish_seconds"].is_number());
  // Nothing records any more.
  auto again = app_->invoke("stop_meeting");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()["message"], "not recording");
  EXPECT_EQ(app_->finish(), 0);

  auto row = meeting_row(meeting_id);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_FALSE(row[0].empty());
  EXPECT_EQ(row[0], row[1]);  // ended_at = last_seen_at
  EXPECT_FALSE(row[2].empty());
}

TEST_F(HeadlessStop, AFailedCompletionIsTheAnswerAndLeavesTheMeetingToRecovery) {
  for (bool library : {true, false}) {
    SCOPED_TRACE(library ? "with a library" : "without a library");
    launch(Launch{.library = library});
    const std::string meeting_id = start(false);
    ASSERT_FALSE(meeting_id.empty());
    if (!library) {
      ASSERT_TRUE(std::filesystem::exists(marker_file()));
    }
    service_->route("PATCH", "/v1/meetings/" + meeting_id,
                    Reply::with_json(500, {{"message", "the meeting could not be updated"}, {"error", "update_failed"}}),
                    Auth::access);
    auto stopped = app_->invoke("stop_meeting");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), (json{{"error", "update_failed"},
                                     {"message", "the meeting could not be updated"},
                                     {"status", 500}}));
    EXPECT_TRUE(recording_false_sent());
    EXPECT_TRUE(queued_events("meeting_ended").empty());
    // The recording has stopped all the same.
    EXPECT_EQ(app_->invoke("stop_meeting").error()["message"], "not recording");
    EXPECT_EQ(app_->finish(), 0);
    if (library) {
      auto row = meeting_row(meeting_id);
      ASSERT_EQ(row.size(), 3u);
      EXPECT_FALSE(row[0].empty());
      EXPECT_EQ(row[2], "");
    } else {
      EXPECT_TRUE(std::filesystem::exists(marker_file()));
    }
  }
}

// A stop while the service is out of reach fails; once the service answers again, the running program's uploads
// passes finish the meeting with every line the stop had, the stop's end and its notes, once. The control run
// stops with the service up.
TEST_F(HeadlessStop, AStopThatFailedOfflineIsFinishedOnceTheServiceReturns) {
  for (bool outage : {false, true}) {
    SCOPED_TRACE(outage ? "the service out of reach at the stop" : "the service up");
    launch(Launch{.short_waits = true, .proxy = true});
    const std::string meeting_id = start(true);
    ASSERT_FALSE(meeting_id.empty());
    ASSERT_TRUE(line_stored(meeting_id));
    if (outage) proxy_->stop();
    const std::int64_t id = app_->send_invoke("stop_meeting");
    json answer = app_->answer(id, 60s);
    EXPECT_EQ(answer.contains("ok"), !outage) << answer;
    const auto row = meeting_row(meeting_id);
    ASSERT_EQ(row.size(), 3u);
    const std::string ended_at = row[0];
    if (outage) {
      EXPECT_EQ(row[2], "");
      EXPECT_TRUE(finishing_requests(meeting_id).empty());
      proxy_->start();
      // The passes run on the task clock, each after the back-off of the one before.
      ASSERT_TRUE(Headless::eventually(
          [&] {
            (void)app_->control("clock", {{"advance", 60}});
            return !meeting_row(meeting_id).at(2).empty();
          },
          60s));
      EXPECT_EQ(finishing_requests(meeting_id), (std::vector<std::string>{"GET /segments", "POST /segments", "PATCH ",
                                                                          "POST /note/generate/start"}));
    } else {
      EXPECT_EQ(finishing_requests(meeting_id),
                (std::vector<std::string>{"POST /segments", "PATCH ", "POST /note/generate/start"}));
    }
    // Every stored line, and the end the stop recorded.
    const std::string base = "/v1/meetings/" + meeting_id;
    const auto posts = service_->requests("POST", base + "/segments");
    ASSERT_FALSE(posts.empty());
    store::test::RawDb db(library_file());
    EXPECT_EQ(posts.back().json.value()["segments"].size(),
              static_cast<std::size_t>(db.integer("SELECT count(*) FROM transcript_segments WHERE meeting_id = '" +
                                                  meeting_id + "'")));
    EXPECT_EQ(service_->requests("PATCH", base).back().json.value()["ended_at"], ended_at);
    EXPECT_FALSE(meeting_row(meeting_id).at(2).empty());
    EXPECT_EQ(app_->finish(), 0);
  }
}

// The library is locked by another connection when the stop marks the row completed: the meeting is finished on
// the service all the same, and the next launch only marks the row, sending nothing a second time. A marker of
// another meeting, left by an earlier crash, outlives the stop.
TEST_F(HeadlessStop, ARowThatCouldNotBeMarkedIsOnlyMarkedByTheNextLaunch) {
  launch();
  const std::string other = R"({"last_seen":"2026-01-01T00:00:00.000Z","meeting_id":"m-other","owner_user_id":"u9"})";
  write_text(marker_file(), other);
  const std::string meeting_id = start(true);
  ASSERT_FALSE(meeting_id.empty());
  ASSERT_TRUE(line_stored(meeting_id));

  auto locker = std::make_shared<store::test::RawDb>(library_file());
  service_->route("PATCH", "/v1/meetings/" + meeting_id, [locker](const standin::LoggedRequest&) {
    locker->exec("BEGIN IMMEDIATE");
    return Reply::with_json(200, {{"data", nullptr}});
  }, Auth::access);
  const std::int64_t id = app_->send_invoke("stop_meeting");
  json answer = app_->answer(id, 60s);
  locker->exec("ROLLBACK");
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["notes_started"], true);
  EXPECT_EQ(read_text(marker_file()), other);
  EXPECT_EQ(meeting_row(meeting_id).at(2), "");
  EXPECT_EQ(app_->finish(), 0);

  service_->clear_log();
  Headless again(Headless::Options{.env = app_->environment(), .home = app_->home()});
  // The recovery's first wait and the calendar task's wait: 10 s each.
  ASSERT_TRUE(again.parked(10, 2));
  ASSERT_TRUE(again.control("clock", {{"advance", 10}}));
  EXPECT_TRUE(Headless::eventually([&] { return !meeting_row(meeting_id).at(2).empty(); }));
  EXPECT_EQ(again.finish(), 0);
  EXPECT_TRUE(finishing_requests(meeting_id).empty());
  EXPECT_FALSE(std::filesystem::exists(app_->app_data_dir() / "finished.json"));
  EXPECT_EQ(read_text(marker_file()), other);
}

// The meeting's end is its start plus the time that passed on the task clock, whether the command stops it or
// the recorder control does: a wall-clock step in the middle of a 100 s meeting (a correction, the user setting
// the clock) moves no end, on the service or in the library, and is logged.
TEST_F(HeadlessStop, AWallClockStepMidMeetingMovesNoEnd) {
  struct Case {
    const char* name;
    double step;  // seconds the wall clock is set by, 50 s into the meeting
    bool command;
  };
  const std::vector<Case> cases = {{"back 1 h, stop_meeting", -3600, true},
                                   {"forward 1 h, the recorder control", 3600, false},
                                   {"back 30 s, stop_meeting", -30, true},
                                   {"forward 30 s, the recorder control", 30, false},
                                   {"no step, stop_meeting", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    const std::string meeting_id = start(false);
    ASSERT_FALSE(meeting_id.empty());
    auto created = service_->requests("POST", "/v1/meetings");
    ASSERT_FALSE(created.empty());
    const std::string started_at = created.back().json.value()["started_at"];
    ASSERT_TRUE(app_->control("clock", {{"advance", 50}}));
    auto now = app_->control("clock");
    ASSERT_TRUE(now) << now.error();
    const auto stepped = *base::parse_rfc3339((*now)["now"].get<std::string>()) +
                         std::chrono::duration_cast<base::SystemTime::duration>(std::chrono::duration<double>(c.step));
    ASSERT_TRUE(app_->control("clock", {{"set", base::format_rfc3339(stepped)}}));
    ASSERT_TRUE(app_->control("clock", {{"advance", 50}}));
    auto stopped = c.command ? app_->invoke("stop_meeting") : app_->control("recorder", {{"action", "stop"}});
    ASSERT_TRUE(stopped) << stopped.error();
    auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
    ASSERT_EQ(update.size(), 1u);
    const auto seconds_after_start = [&](const std::string& text) {
      return std::chrono::duration<double>(*base::parse_rfc3339(text) - *base::parse_rfc3339(started_at)).count();
    };
    EXPECT_NEAR(seconds_after_start(update[0].json.value()["ended_at"]), 100.0, 2.0);
    bool step_logged = false;
    for (const auto& l : app_->logs())
      step_logged = step_logged || l.value("message", "").find("the wall clock moved") != std::string::npos;
    EXPECT_EQ(step_logged, c.step != 0);
    EXPECT_EQ(app_->finish(), 0);
    auto row = meeting_row(meeting_id);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_NEAR(seconds_after_start(row[0]), 100.0, 2.0) << row[0];
    EXPECT_EQ(row[0], update[0].json.value()["ended_at"]);
    store::test::RawDb db(library_file());
    EXPECT_EQ(db.rows("SELECT started_at FROM meetings WHERE id = '" + meeting_id + "'").at(0).at(0), started_at);
  }
}

TEST_F(HeadlessStop, ASessionPastTheLimitIsFinishedFromTheLibrary) {
  launch(Launch{.short_waits = true});
  // The provider sends one final line, then never answers the end of the stream, so the session's transcript
  // never arrives.
  provider_.script(standin::ProviderScript{
      .steps = {{.when = {.kind = standin::ProviderTrigger::Kind::open},
                 .actions = {standin::ProviderAction::send_text(
                     R"({"type":"Results","is_final":true,"speech_final":true,"start":0.5,"duration":1.0,)"
                     R"("channel":{"alternatives":[{"transcript":"Hello there.","words":[{"word":"hello",)"
                     R"("start":0.5,"end":0.9},{"word":"there","start":1.0,"end":1.5}]}]}})")}},
                {.when = {.kind = standin::ProviderTrigger::Kind::finish},
                 .actions = {standin::ProviderAction::stop_reading()}}}});
  const std::string meeting_id = start(false);
  ASSERT_FALSE(meeting_id.empty());
  // The session task releases its lines on its tick, on the driver's clock.
  ASSERT_TRUE(Headless::eventually([&] {
    store::test::RawDb db(library_file());
    if (!db.rows("SELECT id FROM transcript_segments WHERE meeting_id = '" + meeting_id + "'").empty()) return true;
    (void)app_->control("clock", {{"advance", 5}});
    return false;
  }));

  const std::int64_t id = app_->send_invoke("stop_meeting");
  // Once the stop waits on its limit (1.25 s when shortened: no other task sleeps as long), move past it.
  ASSERT_TRUE(Headless::eventually(
      [&] {
        auto clock = app_->control("clock");
        if (!clock) return false;
        for (const auto& s : (*clock)["sleepers"])
          if (s["clock"] == "monotonic" && std::abs(s["remaining"].get<double>() - 1.25) < 1e-6) return true;
        return false;
      },
      60s));
  ASSERT_TRUE(app_->control("clock", {{"advance", 3}}));
  json answer = app_->answer(id, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["lines"], 0);
  auto segments = service_->requests("POST", "/v1/meetings/" + meeting_id + "/segments");
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_TRUE(segments[0].json);
  EXPECT_FALSE(segments[0].json.value()["segments"].empty()) << segments[0].body;
  EXPECT_EQ(app_->finish(), 0);
  auto row = meeting_row(meeting_id);
  ASSERT_EQ(row.size(), 3u);
  EXPECT_FALSE(row[2].empty());
}

// A stop while the service holds the live push open answers at once with the session's own lines: every line
// shown is in the stop's list and in the library, whether a push was under way or the lines were still queued.
// The control run has its pushes answered at once.
TEST_F(HeadlessStop, AStopWaitsForNoLivePushTheServiceHolds) {
  struct Case {
    const char* name;
    bool held;
    bool push_under_way;  // a tick pushed the lines before the stop
  };
  const Case cases[] = {{"control: pushes answered at once", false, true},
                        {"held, the lines still queued", true, false},
                        {"held, a push under way", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    const std::string meeting_id = start(true);
    ASSERT_FALSE(meeting_id.empty());
    const std::string live = "/v1/meetings/" + meeting_id + "/segments/live";
    // The service applies a push as it answers it: a held push is applied when it is let go.
    auto applied = std::make_shared<std::atomic<std::size_t>>(0);
    service_->route(
        "POST", live,
        [service = service_.get(), held = c.held, applied](const standin::LoggedRequest& r) {
          Reply answer = service->built_in_reply(r);
          if (held) answer.hold = "live";
          answer.on_answer = [apply = std::move(answer.on_answer), applied] {
            if (apply) apply();
            ++*applied;
          };
          return answer;
        },
        Auth::access);
    ASSERT_TRUE(line_stored(meeting_id));
    if (c.push_under_way) {
      ASSERT_TRUE(app_->control("clock", {{"advance", 5}}));
      ASSERT_TRUE(Headless::eventually([&] { return service_->count("POST", live) == 1; }));
    }

    const std::int64_t id = app_->send_invoke("stop_meeting");
    json answer = app_->answer(id, 60s);
    ASSERT_TRUE(answer.contains("ok")) << answer;
    std::set<std::string> shown;
    for (const auto& e : app_->events("brunq://transcript"))
      if (e["payload"].contains("id")) shown.insert(e["payload"]["id"].get<std::string>());
    for (const auto& e : app_->events("brunq://transcript-remove")) shown.erase(e["payload"]["id"].get<std::string>());
    EXPECT_EQ(answer["ok"]["lines"].get<std::size_t>(), shown.size());
    const auto finished = service_->requests("POST", "/v1/meetings/" + meeting_id + "/segments");
    ASSERT_EQ(finished.size(), 1u);
    std::set<std::string> listed;
    for (const auto& line : finished[0].json.value()["segments"]) listed.insert(line["client_id"].get<std::string>());
    EXPECT_EQ(listed, shown);
    std::set<std::string> stored;
    store::test::RawDb db(library_file());
    for (const auto& row : db.rows("SELECT id FROM transcript_segments WHERE meeting_id = '" + meeting_id + "'"))
      stored.insert(row.at(0));
    EXPECT_EQ(stored, shown);
    // Let go after the stop's list, the held push changes nothing there: the service ends with the stop's list.
    if (c.held) service_->release("live", service_->held("live"));
    ASSERT_TRUE(Headless::eventually([&] { return *applied == service_->count("POST", live); }));
    standin::LoggedRequest read;
    read.method = "GET";
    read.path = "/v1/meetings/" + meeting_id + "/segments";
    const Reply kept = service_->built_in_reply(read);
    std::set<std::string> kept_ids;
    for (const auto& line : kept.json.value().at("data")) kept_ids.insert(line.at("id").get<std::string>());
    EXPECT_EQ(kept_ids, shown);
    EXPECT_EQ(app_->finish(), 0);
  }
}

TEST_F(HeadlessStop, OfTwoStopsAtOnceOneGetsTheMeeting) {
  launch();
  const std::string meeting_id = start(false);
  ASSERT_FALSE(meeting_id.empty());
  const std::int64_t first = app_->send_invoke("stop_meeting");
  const std::int64_t second = app_->send_invoke("stop_meeting", json::object(), "panel");
  json a = app_->answer(first, 60s);
  json b = app_->answer(second, 60s);
  const bool first_won = a.contains("ok");
  const json& won = first_won ? a : b;
  const json& lost = first_won ? b : a;
  ASSERT_TRUE(won.contains("ok")) << a << b;
  EXPECT_EQ(won["ok"]["meeting_id"], meeting_id);
  ASSERT_TRUE(lost.contains("err")) << a << b;
  EXPECT_EQ(lost["err"]["message"], "not recording");
  EXPECT_EQ(service_->count("PATCH", "/v1/meetings/" + meeting_id), 1u);
  EXPECT_EQ(app_->finish(), 0);
}

// Quitting, from the tray's menu or (on a desktop without a tray) from the main window, stops the recording.
class HeadlessQuit : public HeadlessStop, public testing::WithParamInterface<bool> {};

TEST_P(HeadlessQuit, QuittingStopsTheRecording) {
  const bool tray_host = GetParam();
  launch(Launch{.tray_host = tray_host});
  auto info = app_->invoke("app_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["tray_host"], tray_host);
  const std::string meeting_id = start(false);
  ASSERT_FALSE(meeting_id.empty());
  if (tray_host) {
    app_->send_control("menu", {{"item", "quit"}});
  } else {
    EXPECT_EQ(app_->invoke("quit_app"), json(nullptr));
  }
  // The program ends by itself once the meeting is completed on the service and in the library.
  ASSERT_TRUE(Headless::eventually(
      [&] {
        auto row = meeting_row(meeting_id);
        return row.size() == 3u && !row[2].empty();
      },
      60s));
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_EQ(service_->count("PATCH", "/v1/meetings/" + meeting_id), 1u);
}

INSTANTIATE_TEST_SUITE_P(FromTrayOrMainWindow, HeadlessQuit, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Tray" : "NoTrayHost"; });

}  // namespace
}  // namespace brunq::test
