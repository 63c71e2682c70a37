// Call detection end to end: brunq-headless with the fake platform's scripted microphone users, its manual
// clock, and the stand-in service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

using standin::Reply;

class HeadlessCalls : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }

  // Signed in as u1 against the stand-in; with the analytics key the flush task sleeps on the clock too.
  std::unique_ptr<Headless> start(bool analytics = false) {
    Headless::Options o{.env = {{"BRUNQ_API_URL", service.base_url()}}, .start = false};
    if (analytics) {
      o.env.emplace_back("BRUNQ_ANALYTICS_URL", service.base_url() + "/");
      o.env.emplace_back("BRUNQ_TEST_ANALYTICS_KEY", "phc_testKey0000000000000000000000000000000000000");
    }
    sleepers_ = analytics ? 3 : 2;
    advanced_ = 0;
    auto app = std::make_unique<Headless>(std::move(o));
    auto pair = service.issue_session("u1");
    auto store = api::make_file_secret_store(app->home() / "credentials.json");
    EXPECT_TRUE(store->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                             api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    app->start();
    // The first pass has run and every task waits on the clock.
    EXPECT_TRUE(all_asleep(*app));
    return app;
  }

  // Two start-up waits also sleep until their time, then end: the recovery of unfinished meetings (10 s) and the
  // take recovery (20 s). The uploads task always sleeps between its passes (20 s at start-up, then 60 s).
  bool all_asleep(Headless& app) const {
    const std::size_t expected = sleepers_ + Headless::startup_waits(advanced_) + 1;
    return Headless::eventually([&] {
      auto clock = app.control("clock");
      return clock && (*clock)["sleepers"].size() == expected;
    });
  }
  // Moves the clock by `seconds`.
  bool advance(Headless& app, double seconds) {
    advanced_ += seconds;
    return app.control("clock", {{"advance", seconds}}).has_value();
  }
  static int scans(Headless& app) {
    auto r = app.control("microphone_users");
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["scans"].get<int>() : -1;
  }
  // Moves the clock by `seconds` (call detection's wait) and waits until its next pass is over.
  void pass(Headless& app, double seconds) {
    const int before = scans(app);
    ASSERT_TRUE(advance(app, seconds));
    ASSERT_TRUE(Headless::eventually([&] { return scans(app) > before; }));
    ASSERT_TRUE(all_asleep(app));
  }
  // Whether call detection sleeps `remaining` seconds now.
  static bool sleeps(Headless& app, double remaining) {
    auto clock = app.control("clock");
    if (!clock) return false;
    for (const auto& s : (*clock)["sleepers"])
      if (s["remaining"] == remaining) return true;
    return false;
  }
  static std::size_t logs_with(Headless& app, std::string_view text) {
    std::size_t n = 0;
    for (const auto& l : app.logs())
      if (l["message"].get<std::string>().find(text) != std::string::npos) ++n;
    return n;
  }

  std::size_t patches() const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.method == "PATCH";
    return n;
  }

  static json zoom() { return json::array({{{"pid", 4242}, {"executable", "zoom"}, {"titles", {"Zoom Meeting"}}}}); }

  standin::Standin service;
  std::size_t sleepers_ = 2;
  double advanced_ = 0;  // clock time moved in this run
};

TEST_F(HeadlessCalls, AZoomCallIsOfferedAndTheOfferIsRecorded) {
  service.route("POST", "/batch/", Reply::with_json(200, nullptr));
  auto app = start(/*analytics=*/true);
  EXPECT_TRUE(app->events("brunq://prompt-card").empty());
  // This process itself and other users are never offered.
  ASSERT_TRUE(app->control("microphone_users",
                           {{"users", {{{"pid", "self"}, {"executable", "zoom"}},
                                       {{"pid", 77}, {"executable", "arecord"}, {"titles", {"x"}}}}}}));
  pass(*app, 2);
  EXPECT_TRUE(app->events("brunq://prompt-card").empty());

  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}}));
  pass(*app, 2);
  auto card = app->wait_event("brunq://prompt-card");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["payload"], (json{{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}));
  auto line = app->wait_log("calls: offering to take notes: Zoom");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["target"], "brunq_desktop_lib::calls");
  EXPECT_EQ(app->dump("windows")["prompt"]["visible"], true);
  ASSERT_TRUE(Headless::eventually([&] {
    auto text = read_text(app->app_data_dir() / "analytics-queue.json");
    json queue = json::parse(text, nullptr, false);
    return queue.is_array() && !queue.empty() && queue.back()["event"] == "meeting_prompt_shown";
  }));
  json queue = json::parse(read_text(app->app_data_dir() / "analytics-queue.json"));
  EXPECT_EQ(queue.back()["properties"]["call_app"], "zoom_app");

  // Passes on the same call keep the card; 45 s later it goes.
  for (int i = 0; i < 22; ++i) pass(*app, 2);
  EXPECT_EQ(app->events("brunq://prompt-card").size(), 1u);
  EXPECT_EQ(app->dump("windows")["prompt"]["visible"], true);
  pass(*app, 2);
  ASSERT_TRUE(Headless::eventually([&] { return app->dump("windows")["prompt"]["visible"] == false; }));
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessCalls, TheCallAppIsReportedOncePerMeetingAndRetriedAfterAFailure) {
  service.route("PATCH", "/v1/meetings/a%2Fb",
                std::vector<Reply>{Reply::with_json(500, {{"message", "boom"}}), Reply::with_json(500, nullptr),
                                   Reply::with_json(200, {{"data", {{"id", "a/b"}}}})},
                standin::Auth::access);
  service.route("PATCH", "/v1/meetings/m2", Reply::with_json(200, nullptr), standin::Auth::access);
  auto app = start();
  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}}));
  ASSERT_TRUE(app->control("recording", {{"active", true}, {"meeting_id", "a/b"}}));

  // Each pass while recording tries again until the service accepts it; one second apart.
  pass(*app, 2);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/a%2Fb"), 1u);
  EXPECT_TRUE(sleeps(*app, 1.0));
  auto warn = app->wait_log("calls: couldn't tell core the call app: 500: boom");
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["level"], "warn");
  pass(*app, 1);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/a%2Fb"), 2u);
  EXPECT_EQ(logs_with(*app, "calls: couldn't tell core the call app: "), 2u);
  pass(*app, 1);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/a%2Fb"), 3u);
  ASSERT_TRUE(app->wait_log("calls: meeting a/b is a zoom_app call"));
  pass(*app, 1);
  pass(*app, 1);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/a%2Fb"), 3u);
  const auto sent = service.requests("PATCH", "/v1/meetings/a%2Fb");
  ASSERT_TRUE(sent[0].json);
  EXPECT_EQ(*sent[0].json, (json{{"call_app", "zoom_app"}}));
  EXPECT_EQ(patches(), 3u);

  // The next meeting is reported too; a voice note never.
  ASSERT_TRUE(app->control("recording", {{"active", true}, {"meeting_id", "m2"}}));
  pass(*app, 1);
  pass(*app, 1);
  EXPECT_EQ(service.count("PATCH", "/v1/meetings/m2"), 1u);
  ASSERT_TRUE(app->control("recording", {{"active", false}}));
  pass(*app, 1);
  ASSERT_TRUE(app->control("recording", {{"active", true}, {"voice_note", true}, {"meeting_id", "v1"}}));
  pass(*app, 2);
  pass(*app, 1);
  EXPECT_EQ(patches(), 4u);
  EXPECT_TRUE(app->events("brunq://prompt-card").empty());
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessCalls, ProbeErrorsWarnOncePerRunAndWaitFiveSeconds) {
  auto app = start();
  ASSERT_TRUE(app->control("microphone_users", {{"users", json::array()}, {"fails", "server gone"}}));
  pass(*app, 2);
  EXPECT_TRUE(sleeps(*app, 5.0));
  pass(*app, 5);
  pass(*app, 5);
  EXPECT_EQ(logs_with(*app, "calls: couldn't list the microphone's users: audio: server gone"), 1u);
  auto warn = app->wait_log("calls: couldn't list the microphone's users: ");
  ASSERT_TRUE(warn);
  EXPECT_EQ((*warn)["level"], "warn");

  // A success ends the run; the next failure warns again.
  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}}));
  pass(*app, 5);
  EXPECT_TRUE(sleeps(*app, 2.0));
  ASSERT_TRUE(app->wait_event("brunq://prompt-card"));
  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}, {"fails", "server gone"}}));
  pass(*app, 2);
  EXPECT_EQ(logs_with(*app, "calls: couldn't list the microphone's users: audio: server gone"), 2u);
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessCalls, AnUnsupportedProbeEndsTheTaskAndNoCardEverComes) {
  auto app = start();
  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}, {"fails", "unsupported"}}));
  ASSERT_TRUE(advance(*app, 2));
  auto line = app->wait_log("no call prompts");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "info");
  EXPECT_EQ((*line)["message"], "calls: no list of the microphone's users \xE2\x80\x94 no call prompts");
  // Only the calendar task still sleeps; the users come back, and nobody looks.
  sleepers_ = 1;
  ASSERT_TRUE(all_asleep(*app));
  ASSERT_TRUE(app->control("microphone_users", {{"users", zoom()}}));
  const int scanned = scans(*app);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(advance(*app, 2));
  ASSERT_TRUE(all_asleep(*app));
  EXPECT_EQ(scans(*app), scanned);
  EXPECT_TRUE(app->events("brunq://prompt-card").empty());
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace brunq::test
