// `ask_meeting` against the stand-in service: the question's body, the feature and screen rules, the refresh,
// and the answer streamed to the pages while it arrives.
#include "content/ask.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "base/runtime.h"
#include "content/content_state.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "host/fake/fake_host.h"
#include "native/fake/fake_platform.h"
#include "recorder/recorder.h"
#include "standin/standin.h"
#include "store/preferences_cache.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"
#include "service_state.h"
#include "support/test_context.h"

namespace brunq::content {
namespace {

using nlohmann::json;
using standin::Reply;
using namespace std::chrono_literals;

constexpr const char* kApp = "io.brunq.test";
// The `c1` here is the default `chatId` from `args()`. A test with another chat needs its own
// route.
constexpr const char* kStream = "/v1/ask/chats/c1/turns/stream";

// Each string becomes one chunk of the body, not one line, so a test can cut a line anywhere.
Reply answer_lines(std::vector<std::string> lines) {
  Reply r;
  r.headers = {{"Content-Type", "application/x-ndjson"}};
  r.chunks = std::move(lines);
  return r;
}

// A runtime runs the command while the test thread serves the host's queue, where the events for
// the pages land. The routes set up here let a plain question succeed, and a test replaces those
// it wants to differ. The events gather in `events_` as "<event> <payload>" in the order they were
// emitted.
class AskMeeting : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    state_ = service_state(signed_in_.emplace(service_, kApp, "u1"), rt_.clock(), screen_);
    state_->content = std::make_shared<ContentState>();
    screen_->set_screen(64, 48);
    // The monitor's rectangle differs from the 64 by 48 screen in origin and size, so a capture of
    // the whole screen cannot pass for one of the monitor.
    screen_->set_monitor_at_pointer(native::ScreenRect{64, 0, 32, 24});
    register_ask_commands(registry_);
    host_.on_emit = [this](const host::FakeHost::Emitted& e) {
      events_.push_back(e.event + " " + e.payload.dump());
    };
    // Names no feature by default, which leaves asking allowed.
    features({});
    // The id in this reply, "screen-1", is what the question's `attachment_ids` should end with
    // when the screen is included.
    service_.route("POST", "/v1/ask/attachments", Reply::with_json(200, {{"data", {{"id", "screen-1"}}}}),
                   standin::Auth::access);
    service_.route("POST", kStream, answer_lines({"{\"turn\":{\"id\":\"t1\"}}\n"}), standin::Auth::access);
  }
  void TearDown() override {
    service_.stop();
    signed_in_.reset();
  }

  // Routing the path again replaces the earlier reply, so a test can change the features between
  // two questions.
  void features(json f) {
    service_.route("GET", "/v1/policy/features", Reply::with_json(200, {{"data", std::move(f)}}), standin::Auth::access);
  }
  // Puts a session straight into the recorder's slot. Its meeting id is what the question's body
  // must carry as both the active and the context meeting.
  void start_recording(const std::string& meeting_id) {
    auto recorder = state_->recorder;
    // `fill` owns the captures the coroutine reads, so it has to outlive it. The `get()` below
    // blocks until the coroutine is done.
    auto fill = [recorder, meeting_id]() -> boost::asio::awaitable<void> {
      auto slot = co_await recorder->session.lock();
      recorder::RecordingSession session;
      session.meeting_id = meeting_id;
      session.owner_user_id = "u1";
      session.started = recorder->clock.monotonic();
      *slot = std::move(session);
    };
    boost::asio::co_spawn(rt_.executor(), fill(), boost::asio::use_future).get();
  }

  // Runs the command; the host's queue (where events land) is served meanwhile. `while_running` sees each
  // event as it is emitted, with whether the command had ended by then.
  core::CommandResult ask(json args) {
    test::TestContext context(state_, &host_);
    core::CommandCall call{"ask_meeting"};
    call.args = std::move(args);
    call.state = state_;
    call.host = &host_;
    call.context = &context;
    auto body = registry_.find("ask_meeting")->async_body;
    // The command runs on the runtime's threads. Waiting with a plain `get()` here would leave the
    // host's queue unserved, so the loop below alternates between a check of the future and a
    // short turn of the queue.
    auto future = boost::asio::co_spawn(rt_.executor(), body(call), boost::asio::use_future);
    while (future.wait_for(0ms) != std::future_status::ready) host_.run_one(20ms);
    // The loop stops as soon as the result is there. Events queued just before that moment are
    // still waiting and are delivered here, before the test looks at them.
    host_.run_until_idle();
    return future.get();
  }
  // Serves the host's queue until `done` holds; false after a bounded while.
  bool serve_until(const std::function<bool()>& done) {
    // `done` is checked before the deadline and before the queue is served, so a condition that
    // already holds returns at once. The steady clock keeps the 30 seconds independent of changes
    // to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      host_.run_one(20ms);
    }
    return true;
  }
  // Keys in `extra` replace the defaults or are added to them, so `{"chatId": "x"}` swaps the chat
  // and keeps the question. A null `extra` is skipped because `update` accepts only an object.
  static json args(const json& extra = json::object()) {
    json a = {{"request", "q1"}, {"chatId", "c1"}, {"question", "What was decided?"}, {"timeZone", "Europe/Oslo"}};
    if (!extra.is_null()) a.update(extra);
    return a;
  }
  // Gives the body of the latest question, so after several calls it belongs to the last one.
  // Empty if no question reached the stream path.
  std::optional<json> sent_body() {
    auto sent = service_.requests("POST", kStream);
    if (sent.empty()) return std::nullopt;
    return sent.back().json;
  }

  test::TempDir config_;  // the account settings read here are the defaults
  // Declared after `config_`, whose path it needs. Initialisation follows the order of the
  // members.
  test::ScopedEnv config_env_{"XDG_CONFIG_HOME", config_.path().c_str()};
  base::Runtime rt_{2, 1};
  standin::Standin service_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
  std::shared_ptr<native::fake::FakeScreenCapture> screen_ = std::make_shared<native::fake::FakeScreenCapture>();
  host::FakeHost host_;
  core::CommandRegistry registry_;
  std::vector<std::string> events_;
};

// The meeting is checked first: without one, not even the features are requested and the screen is
// not captured.
TEST_F(AskMeeting, IdleAnswersNoMeetingBeforeAnyRequest) {
  auto r = ask(args());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), json({{"error", "no_meeting"}, {"message", "no meeting"}, {"status", 0}}));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(screen_->requests().empty());
}

// The screen is attached only if live assist is available and the account's setting allows it.
// Null arguments count as not given, while empty texts are passed on as they are. With no
// attachment at all the `attachment_ids` key is missing, not an empty list.
TEST_F(AskMeeting, TheBodyForEachArgumentCase) {
  start_recording("m1");
  **state_->sign_in.user_id.lock() = "u1";
  struct Case {
    const char* name;
    // Laid over the defaults of `args()`. These keys are in camel case, the body's in snake case.
    json extra;
    json live_assist;  // the feature's "available"
    json body;
    bool include_screen = true;  // the account's setting
  } cases[] = {
      {"defaults: intent auto, the screen's id alone",
       json::object(),
       true,
       {{"question", "What was decided?"}, {"time_zone", "Europe/Oslo"}, {"active_meeting_id", "m1"},
        {"context_meeting_id", "m1"}, {"meeting_intent", "auto"}, {"attachment_ids", {"screen-1"}}}},
      {"given ids first, then the screen's; an empty intent and model stay empty",
       {{"intent", ""}, {"model", ""}, {"attachmentIds", {"a", "b"}}},
       true,
       {{"question", "What was decided?"}, {"time_zone", "Europe/Oslo"}, {"active_meeting_id", "m1"},
        {"context_meeting_id", "m1"}, {"meeting_intent", ""}, {"model", ""}, {"attachment_ids", {"a", "b", "screen-1"}}}},
      {"no screen when live assist is withheld; null ids and intent are none",
       {{"intent", nullptr}, {"model", "fast"}, {"attachmentIds", nullptr}},
       false,
       {{"question", "What was decided?"}, {"time_zone", "Europe/Oslo"}, {"active_meeting_id", "m1"},
        {"context_meeting_id", "m1"}, {"meeting_intent", "auto"}, {"model", "fast"}}},
      {"no screen when the account's setting is off",
       {{"attachmentIds", {"a"}}},
       true,
       {{"question", "What was decided?"}, {"time_zone", "Europe/Oslo"}, {"active_meeting_id", "m1"},
        {"context_meeting_id", "m1"}, {"meeting_intent", "auto"}, {"attachment_ids", {"a"}}},
       false},
  };
  for (const auto& c : cases) {
    features({{"live_assist", {{"available", c.live_assist}}}});
    store::Preferences settings;
    // The account key must equal the signed-in user id set above, or the setting would belong to
    // someone else.
    settings.accounts["u1"].ask_include_screen = c.include_screen;
    store::cache_preferences(settings);
    // The fake screen keeps its requests across the whole table, so only the growth since this
    // point belongs to the case.
    const auto captures = screen_->requests().size();
    auto r = ask(args(c.extra));
    ASSERT_TRUE(r) << c.name << ": " << r.error().dump();
    EXPECT_EQ(*r, json({{"id", "t1"}})) << c.name;
    EXPECT_EQ(sent_body(), c.body) << c.name;
    // One more capture where both conditions hold and none otherwise: an excluded screen must not
    // even be captured.
    EXPECT_EQ(screen_->requests().size(), captures + (c.live_assist == true && c.include_screen ? 1 : 0)) << c.name;
  }
  // Puts default settings back, so that the last case's switched-off screen does not stay in the
  // cache.
  store::cache_preferences(store::Preferences{});
  // The capture covers the monitor under the pointer.
  ASSERT_FALSE(screen_->requests().empty());
  EXPECT_EQ(screen_->requests().front(), (native::ScreenRect{64, 0, 32, 24}));
  auto uploads = service_.requests("POST", "/v1/ask/attachments");
  // Of the four cases, only the first two include the screen.
  ASSERT_EQ(uploads.size(), 2u);
  ASSERT_EQ(uploads[0].parts.size(), 1u);
  EXPECT_EQ(uploads[0].parts[0].name, "file");
  EXPECT_EQ(uploads[0].parts[0].filename, "screen.png");
  EXPECT_EQ(uploads[0].parts[0].content_type, "image/png");
  EXPECT_EQ(uploads[0].parts[0].data.substr(1, 3), "PNG");
  auto sent = service_.requests("POST", kStream).back();
  EXPECT_EQ(sent.header("Accept"), "application/x-ndjson");
  EXPECT_EQ(sent.header("X-Brunq-Locale"), "en");
  EXPECT_FALSE(sent.header("X-Device-Key"));
}

// Only the boolean false withholds asking. A missing feature, a missing `available` or the text
// "no" lets the question through. The refusal carries the feature's message if that is text, and
// otherwise the feature's name, as with the 7 in the last case.
TEST_F(AskMeeting, TheAskFeatureIsWithheldOnlyByFalse) {
  start_recording("m1");
  struct Case {
    json features;
    std::optional<const char*> refused;  // the error's message
  } cases[] = {
      {json::object(), std::nullopt},
      {{{"ask", {{"message", "x"}}}}, std::nullopt},
      {{{"ask", {{"available", "no"}}}}, std::nullopt},
      {{{"ask", {{"available", false}, {"message", "Upgrade to ask"}}}}, "Upgrade to ask"},
      {{{"ask", {{"available", false}, {"message", 7}}}}, "ask"},
  };
  for (const auto& c : cases) {
    features(c.features);
    // The log is cleared so that the count of 0 below covers this case alone and not the questions
    // sent before it.
    service_.clear_log();
    auto r = ask(args({{"attachmentIds", json::array()}}));
    if (c.refused) {
      ASSERT_FALSE(r) << c.features;
      EXPECT_EQ(r.error(), json({{"error", "ask_unavailable"}, {"message", *c.refused}, {"status", 403}}));
      EXPECT_EQ(service_.count("POST", kStream), 0u);
    } else {
      EXPECT_TRUE(r) << c.features;
    }
  }
}

// An id that is not text makes the screen unusable, but it does not fail the question: "a" is sent
// alone and a warning is logged.
TEST_F(AskMeeting, AnUploadWithoutIdIsWarnedAndLeftOut) {
  start_recording("m1");
  service_.route("POST", "/v1/ask/attachments", Reply::with_json(200, {{"data", {{"id", 5}}}}), standin::Auth::access);
  test::LogCapture logs;
  ASSERT_TRUE(ask(args({{"attachmentIds", {"a"}}})));
  EXPECT_EQ(sent_body().value()["attachment_ids"], json({"a"}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"warn brunq_desktop_lib::ask ask: couldn't include the screen: no attachment id"});
}

// Shows that events reach the pages while the answer is still arriving. The service holds back
// each piece until the test has seen the events of the pieces before it, so a command that
// collected the whole body first would get stuck here.
TEST_F(AskMeeting, TheAnswerStreamsToThePagesAsItArrives) {
  start_recording("m1");
  features({{"live_assist", {{"available", false}}}});
  // Each piece is held until the pages have had what came before it.
  Reply answer = answer_lines(
      {"{\"model\":\"m-2\",\"delta\":\"The \"}\n", "{\"delta\":\"plan\"}\n{\"tu", "rn\":{\"id\":\"t9\"}}\n"});
  answer.chunk_hold = "piece";
  service_.route("POST", kStream, answer, standin::Auth::access);
  // The `ask` helper waits for the end of the command, and this test has to act in between. It
  // therefore starts the command itself, with context and call in its own frame.
  test::TestContext context(state_, &host_);
  core::CommandCall call{"ask_meeting"};
  call.args = args();
  call.state = state_;
  call.host = &host_;
  call.context = &context;
  auto future = boost::asio::co_spawn(rt_.executor(), registry_.find("ask_meeting")->async_body(call),
                                      boost::asio::use_future);
  const auto running = [&] { return future.wait_for(0ms) != std::future_status::ready; };
  // The events the pages have before each piece goes: each came while the command still ran.
  for (std::size_t before : {0u, 2u, 3u}) {
    // Both conditions are needed: the events must have landed, and the service must have reached
    // its next piece, so that the release below has something to let go.
    if (!serve_until([&] { return events_.size() >= before && service_.held("piece") == 1; })) {
      ADD_FAILURE() << "no piece waits after " << events_.size() << " events";
      service_.stop();  // the command ends with the broken connection
      break;
    }
    // The wait accepts more events than expected, so the exact number is checked here.
    EXPECT_EQ(events_.size(), before);
    EXPECT_TRUE(running());
    service_.release("piece");
  }
  if (!serve_until([&] { return !running(); })) {
    ADD_FAILURE() << "the command did not end";
    std::abort();  // its body still uses this test's objects
  }
  // Delivers what is still queued, so a surplus event would show up in the final comparison.
  host_.run_until_idle();
  auto r = future.get();
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, json({{"id", "t9"}}));
  EXPECT_EQ(events_, (std::vector<std::string>{R"(brunq://ask-model {"request":"q1","model":"m-2"})",
                                               R"(brunq://ask-delta {"request":"q1","delta":"The "})",
                                               R"(brunq://ask-delta {"request":"q1","delta":"plan"})"}));
}

// The turn has arrived in full, yet the command fails because the connection broke before the body
// ended. The delta already sent to the pages is not taken back.
TEST_F(AskMeeting, ADropAfterTheTurnFailsWithTheTransferError) {
  start_recording("m1");
  features({{"live_assist", {{"available", false}}}});
  Reply dropped = answer_lines({"{\"delta\":\"a\"}\n{\"turn\":1}\n"});
  dropped.drop = true;
  service_.route("POST", kStream, dropped, standin::Auth::access);
  auto r = ask(args());
  ASSERT_FALSE(r);
  // Status 0 with a null error marks a failed transfer, as opposed to an answer from the service.
  // The message is the transfer's own text, so the test only requires that there is one.
  EXPECT_EQ(r.error()["status"], 0);
  EXPECT_EQ(r.error()["error"], nullptr);
  EXPECT_FALSE(r.error()["message"].get<std::string>().empty());
  EXPECT_EQ(events_, std::vector<std::string>{R"(brunq://ask-delta {"request":"q1","delta":"a"})"});
}

// A 401 leads to one refresh and one more try, and a second 401 is handed to the caller. The first
// half also checks that a chat id with reserved characters is encoded.
TEST_F(AskMeeting, ARefusedQuestionRefreshesOnceAndTheChatIdStaysOneSegment) {
  start_recording("m1");
  features({{"live_assist", {{"available", false}}}});
  // The id `a/../b c?x` with its slashes as %2F, the space as %20 and the question mark as %3F.
  // Unencoded, the slashes would split it into several segments and the rest after `?` would
  // become a query.
  const std::string path = "/v1/ask/chats/a%2F..%2Fb%20c%3Fx/turns/stream";
  // The replies are given in turn: the first attempt is refused and the one after the refresh is
  // answered.
  service_.route("POST", path,
                 std::vector<Reply>{Reply::with_json(401, {{"message", "expired"}}),
                                    answer_lines({"{\"turn\":1}\n"})});
  auto r = ask(args({{"chatId", "a/../b c?x"}}));
  ASSERT_TRUE(r) << r.error().dump();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(service_.count("POST", path), 2u);
  EXPECT_EQ(service_.count("POST", "/v1/auth/refresh"), 1u);

  // A second refusal is the service's error.
  service_.route("POST", kStream, Reply::with_json(401, {{"message", "still no"}, {"error", "unauthorized"}}));
  // Starts the counts again, so the 2 questions and 1 refresh below belong to the second half
  // only.
  service_.clear_log();
  auto refused = ask(args());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), json({{"error", "unauthorized"}, {"message", "still no"}, {"status", 401}}));
  // The first try and the one after the refresh. The second refusal starts no further round.
  EXPECT_EQ(service_.count("POST", kStream), 2u);
  EXPECT_EQ(service_.count("POST", "/v1/auth/refresh"), 1u);
}

}  // namespace
}  // namespace brunq::content
