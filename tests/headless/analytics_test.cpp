// The analytics queue end to end: brunq-headless with a dummy project key, its manual clock, and the stand-in
// service as the analytics host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <optional>

#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"
#include "support/uuid.h"

namespace brunq::test {
namespace {

using standin::Reply;

// The file's text; none when it does not exist.
std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  if (!std::filesystem::exists(p)) return std::nullopt;
  return read_text(p);
}

constexpr std::string_view kKey = "phc_testKey0000000000000000000000000000000000000";

class HeadlessAnalytics : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }

  Headless::Options options(bool with_key = true) {
    Headless::Options o;
    o.env = {{"BRUNQ_API_URL", service.base_url()}, {"BRUNQ_ANALYTICS_URL", service.base_url() + "/"}};
    if (with_key) o.env.emplace_back("BRUNQ_TEST_ANALYTICS_KEY", std::string(kKey));
    return o;
  }

  // The flush task is asleep on the manual clock (so moving the clock reaches it), beside the calendar task,
  // which also waits 10 s between its passes, and call detection, which waits 2 s. Two start-up waits sleep beside
  // them until their time, then end (signed out, nothing to recover): the recovery of unfinished meetings (10 s) and
  // the take recovery (20 s). The uploads task sleeps too: 20 s at start-up, then 60 s after each pass (counted
  // from the move that woke it). None of these is counted here nor among the woken.
  void wait_asleep(Headless& app) const {
    const std::size_t expected = 3 + Headless::startup_waits(elapsed(app)) + 1;
    ASSERT_TRUE(Headless::eventually([&] {
      auto clock = app.control("clock");
      return clock && (*clock)["sleepers"].size() == expected;
    }));
  }
  // Moves the clock by `seconds`; answers how many sleepers other than the start-up waits and the uploads task woke.
  int advance(Headless& app, double seconds) {
    const int waiting = Headless::startup_waits(elapsed(app));
    elapsed_[&app] += seconds;
    int uploads = 0;
    auto due = uploads_due_.try_emplace(&app, 20.0).first;
    if (elapsed(app) >= due->second - 1e-6) {
      uploads = 1;
      due->second = elapsed(app) + 60;
    }
    auto r = app.control("clock", {{"advance", seconds}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return -1;
    return (*r)["woken"].get<int>() - (waiting - Headless::startup_waits(elapsed(app))) - uploads;
  }
  // One flush period: waits for the task to sleep, then wakes it.
  void tick(Headless& app) {
    wait_asleep(app);
    EXPECT_EQ(advance(app, 10), 3);
  }
  double elapsed(const Headless& app) const {
    auto it = elapsed_.find(&app);
    return it == elapsed_.end() ? 0 : it->second;
  }
  std::vector<standin::LoggedRequest> batches() const { return service.requests("POST", "/batch/"); }
  bool batches_are(std::size_t n) const {
    return Headless::eventually([&] { return service.count("POST", "/batch/") == n; });
  }
  static json queue_file(const Headless& app) {
    auto text = read_text_file(app.app_data_dir() / "analytics-queue.json");
    return text ? json::parse(*text, nullptr, false) : json();
  }
  static bool queue_becomes(const Headless& app, const json& expected) {
    return Headless::eventually([&] { return queue_file(app) == expected; });
  }
  static std::vector<std::string> uuids(const json& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch) out.push_back(e["uuid"]);
    return out;
  }

  standin::Standin service;
  std::map<const Headless*, double> elapsed_;  // clock time moved per program
  std::map<const Headless*, double> uploads_due_;  // when the uploads task wakes next, per program
};

TEST_F(HeadlessAnalytics, ACapturedEventGoesOutTenSecondsLaterInOneBatch) {
  service.route("POST", "/batch/", Reply::with_json(200, {{"status", "Ok"}}));
  Headless app(options());
  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "meeting_opened"}, {"properties", {{"source", "list"}}}}),
            json(nullptr));
  wait_asleep(app);
  // Only call detection's pass is due before the tenth second.
  EXPECT_EQ(advance(app, 9.9), 1);
  EXPECT_EQ(advance(app, 0.1), 2);
  ASSERT_TRUE(batches_are(1));

  const standin::LoggedRequest request = batches()[0];
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  ASSERT_TRUE(request.json);
  const json& body = *request.json;
  EXPECT_EQ(body["api_key"], kKey);
  ASSERT_EQ(body["batch"].size(), 2u);
  EXPECT_EQ(body["batch"][0]["event"], "Application Installed");
  const json& event = body["batch"][1];
  EXPECT_EQ(event["event"], "meeting_opened");
  EXPECT_EQ(event["properties"]["source"], "list");
  EXPECT_EQ(event["properties"]["platform"], "linux");
  EXPECT_EQ(event["properties"]["$process_person_profile"], false);
  EXPECT_THAT(event["uuid"].get<std::string>(), ::testing::MatchesRegex(kUuidV4Pattern));
  EXPECT_THAT(event["timestamp"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[.][0-9]{3}Z"));
  EXPECT_TRUE(queue_becomes(app, json::array()));

  // An empty queue sends nothing.
  tick(app);
  wait_asleep(app);
  EXPECT_EQ(service.count("POST", "/batch/"), 1u);
}

TEST_F(HeadlessAnalytics, AFailedBatchGoesAgainAtTheNextTick) {
  service.route("POST", "/batch/", std::vector<Reply>{Reply::with_json(503, nullptr), Reply::with_json(200, nullptr)});
  Headless app(options());
  ASSERT_TRUE(app.invoke("analytics_capture", {{"event", "ask_sent"}, {"properties", {{"scope", "all"}}}}));
  json queued = queue_file(app);
  ASSERT_EQ(queued.size(), 2u);

  tick(app);
  ASSERT_TRUE(batches_are(1));
  tick(app);
  ASSERT_TRUE(batches_are(2));
  auto sent = batches();
  EXPECT_EQ(uuids((*sent[0].json)["batch"]), uuids(queued));
  EXPECT_EQ(uuids((*sent[1].json)["batch"]), uuids(queued));
  EXPECT_TRUE(queue_becomes(app, json::array()));
}

TEST_F(HeadlessAnalytics, ARefusedBatchIsDroppedWithAWarning) {
  service.route("POST", "/batch/", Reply::with_json(400, {{"error", "bad"}}));
  Headless app(options());
  ASSERT_TRUE(app.invoke("analytics_capture", {{"event", "folder_created"}}));
  tick(app);
  auto line = app.wait_log("analytics: PostHog refused a batch (400)");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "warn");
  EXPECT_EQ((*line)["target"], "brunq_desktop_lib::analytics");
  EXPECT_TRUE(queue_becomes(app, json::array()));
  EXPECT_EQ(read_text_file(app.app_data_dir() / "analytics-queue.json"), "[]");
}

TEST_F(HeadlessAnalytics, AnEventCapturedDuringASendGoesInTheNextBatch) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  service.route("POST", "/batch/", [&, released](const standin::LoggedRequest&) {
    if (calls++ == 0) released.wait();  // the first answer waits until the test lets it go
    return Reply::with_json(200, nullptr);
  });
  Headless app(options());
  ASSERT_TRUE(app.invoke("analytics_capture", {{"event", "meeting_shared"}, {"properties", {{"how", "link"}}}}));
  tick(app);
  ASSERT_TRUE(batches_are(1));
  ASSERT_TRUE(app.invoke("analytics_capture", {{"event", "notes_exported"}, {"properties", {{"destination", "copy"}}}}));
  release.set_value();

  ASSERT_TRUE(Headless::eventually([&] {
    json q = queue_file(app);
    return q.is_array() && q.size() == 1 && q[0]["event"] == "notes_exported";
  }));
  json during = queue_file(app);
  tick(app);
  ASSERT_TRUE(batches_are(2));
  EXPECT_EQ(uuids((*batches()[1].json)["batch"]), uuids(during));
  EXPECT_TRUE(queue_becomes(app, json::array()));
}

TEST_F(HeadlessAnalytics, OnlyTheInterfaceEventsWithObjectPropertiesAreRecorded) {
  Headless app(options());
  // Setup has queued "Application Installed".
  ASSERT_TRUE(Headless::eventually([&] { return queue_file(app).size() == 1; }));
  const std::string before = *read_text_file(app.app_data_dir() / "analytics-queue.json");

  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "sign_in_started"}, {"properties", {{"method", "x"}}}}),
            json(nullptr));
  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "language_changed"}}), json(nullptr));
  auto five = app.invoke("analytics_capture", {{"event", "meeting_opened"}, {"properties", 5}});
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().get<std::string>(), ::testing::HasSubstr("invalid argument `properties`"));
  EXPECT_EQ(read_text_file(app.app_data_dir() / "analytics-queue.json"), before);

  // Absent or null properties count as none.
  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "folder_created"}}), json(nullptr));
  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "folder_created"}, {"properties", nullptr}}), json(nullptr));
  json q = queue_file(app);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[1]["event"], "folder_created");
  EXPECT_EQ(q[2]["event"], "folder_created");
}

TEST_F(HeadlessAnalytics, ADevelopmentBuildWritesNothingAndSendsNothing) {
  Headless app(options(/*with_key=*/false));
  EXPECT_EQ(app.invoke("analytics_capture", {{"event", "meeting_opened"}, {"properties", {{"source", "list"}}}}),
            json(nullptr));
  // Every task of the launch is asleep before the clock moves (one that parks its first wait after the move would
  // still have its whole wait to go): call detection, the calendar task, the two start-up waits and the uploads
  // task, and no flush task.
  ASSERT_TRUE(Headless::eventually([&] { return app.sleepers() == std::multiset<double>{2, 10, 10, 20, 20}; }))
      << "asleep at the start: " << ::testing::PrintToString(app.sleepers());
  ASSERT_GE(advance(app, 60), 0);
  // Only call detection, the calendar task and the uploads task wait on the clock between their passes: no flush
  // task sleeps there.
  EXPECT_TRUE(Headless::eventually([&] {
    auto now = app.control("clock");
    return now && (*now)["sleepers"] == json::array({{{"clock", "monotonic"}, {"remaining", 2.0}},
                                                     {{"clock", "monotonic"}, {"remaining", 10.0}},
                                                     {{"clock", "monotonic"}, {"remaining", 60.0}}});
  }));
  EXPECT_FALSE(std::filesystem::exists(app.app_data_dir() / "analytics.json"));
  EXPECT_FALSE(std::filesystem::exists(app.app_data_dir() / "analytics-queue.json"));
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(HeadlessAnalytics, AnEventQueuedBeforeAKillIsSentAfterTheNextStart) {
  service.route("POST", "/batch/", Reply::with_json(200, nullptr));
  TempDir home;
  Headless::Options o = options();
  o.home = home.path();
  json queued;
  {
    Headless first(o);
    ASSERT_TRUE(first.invoke("analytics_capture", {{"event", "meeting_opened"}, {"properties", {{"source", "search"}}}}));
    queued = queue_file(first);
    ASSERT_EQ(queued.size(), 2u);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.finish();
  }
  EXPECT_EQ(service.count("POST", "/batch/"), 0u);

  Headless second(o);
  tick(second);
  ASSERT_TRUE(batches_are(1));
  EXPECT_EQ(uuids((*batches()[0].json)["batch"]), uuids(queued));
  EXPECT_TRUE(queue_becomes(second, json::array()));
}

}  // namespace
}  // namespace brunq::test
