// The prompt card: its JSON, its window on the fake host, and the answers with everything they touch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "analytics/analytics.h"
#include "awareness/awareness_state.h"
#include "awareness/prompt_window.h"
#include "commands/prompt_commands.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/fake/fake_host.h"
#include "shell/shell_state.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace brunq::awareness {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Whole seconds, so the duration_cast in fixed_clock loses nothing and the times saved in
// seen_calls can be compared with == in the answers table.
constexpr double kNow = 1'000'000;

// Starts from the system clock and replaces only its wall time, so whatever else the Clock holds
// stays real.
Clock fixed_clock() {
  Clock c = Clock::system();
  c.wall = [] { return base::SystemTime(std::chrono::duration_cast<base::SystemTime::duration>(
                   std::chrono::duration<double>(kNow))); };
  return c;
}

// Hands the base {} as its second argument and fills in the state afterwards through the inherited
// state_ member, which gives the answer command a context that works on the test's own AppState.
class TestContext : public core::Context {
 public:
  TestContext(host::Host& host, std::shared_ptr<core::AppState> state) : core::Context(host, {}) {
    state_ = std::move(state);
  }
};

// All setup sits in the constructor and the members are public because PromptAnswers.Table builds
// this fixture by hand, once a row. The test framework runs SetUp only for tests it starts itself,
// so setup moved there would be skipped for those rows.
class PromptCardTest : public ::testing::Test {
 public:
  PromptCardTest() {
    // Preferences cached by an earlier fixture in the same process must not carry over to this
    // one, which has a new data directory.
    store::reset_preferences_cache_for_tests();
    state->awareness = std::make_shared<AwarenessState>(fixed_clock());
    state->shell = std::make_shared<shell::ShellState>();
    **state->sign_in.user_id.lock() = "u1";
    **state->analytics.queue_path.lock() = dir.path() / "analytics-queue.json";
    // Every event is kept as one json object, so a test can compare name, payload and target at
    // once. The callback holds this, so the fixture has to stay where it was built.
    host.on_emit = [this](const host::FakeHost::Emitted& e) {
      emitted.push_back(json{{"event", e.event}, {"payload", e.payload}, {"to", e.target}});
    };
    // prompt_card() and answer() use the result of find() without checking it, so the commands
    // must be registered before either is called.
    commands::register_prompt_commands(registry);
  }

  AwarenessState& aw() { return *state->awareness; }

  // Runs the command's synchronous body as the prompt page would call it. The result holds json
  // null when there is no card.
  core::CommandResult prompt_card() {
    core::CommandCall call{.command = "prompt_card", .window = "prompt", .state = state, .host = &host};
    return registry.find("prompt_card")->sync(call);
  }
  // Runs the asynchronous answer command to its end on the calling thread, then lets the fake host
  // work off its queue, so that windows and events are settled when this returns.
  core::CommandResult answer(const std::string& answer) {
    core::CommandCall call{.command = "prompt_answer", .args = {{"answer", answer}}, .window = "prompt",
                          .state = state, .host = &host, .context = &context};
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, registry.find("prompt_answer")->async_body(call), boost::asio::use_future);
    // Returns once the coroutine has no work left, so the get() below finds the result ready
    // instead of blocking the only thread that could produce it.
    io.run();
    auto r = f.get();
    host.run_until_idle();
    return r;
  }
  // Null means that the host has no window of that label; a hidden window is still listed, with
  // "visible" false.
  json window(std::string_view label) {
    auto w = host.dump("windows");
    return w.contains(label) ? w[std::string(label)] : json(nullptr);
  }
  // Showing a card queues work on the host, so the dump is up to date only after run_until_idle.
  void show(const PromptCard& card) {
    show_prompt_card(host, aw(), card);
    host.run_until_idle();
  }
  // Copies the properties out while the queue's lock is held. Other events are passed over, so an
  // empty result means that no answer was queued, not that the queue is empty.
  std::vector<json> queued_answers() {
    std::vector<json> out;
    auto q = state->analytics.queue.lock();
    for (const auto& e : **q)
      if (e["event"] == "meeting_prompt_answered") out.push_back(e["properties"]);
    return out;
  }

  // The order of these members matters: env reads the path of dir, and context takes host and
  // state, so each must be declared after what it uses.
  test::TempDir dir;
  test::ScopedEnv env{"XDG_DATA_HOME", dir.path().c_str()};
  host::FakeHost host;
  std::shared_ptr<core::AppState> state =
      std::make_shared<core::AppState>(core::AppConfig{}, nullptr, std::string("phc_test"));
  TestContext context{host, state};
  core::CommandRegistry registry;
  std::vector<json> emitted;
};

// The work area, the second pair of position and size, is 40 shorter than the 1080-high screen and
// shares its top left corner.
const host::Monitor kScreen{"s", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};

// Compares dumped text, not json values, because the order of the members is under test: kind,
// service, seconds is not the sorted order a plain json object gives.
TEST(PromptCardJson, MembersInTheirOrder) {
  EXPECT_EQ(prompt_card_json(OfferCard{"Zoom", 45}).dump(), R"({"kind":"offer","service":"Zoom","seconds":45.0})");
  EXPECT_EQ(prompt_card_json(EndedCard{20}).dump(), R"({"kind":"ended","seconds":20.0})");
  // A missing platform is written as null and an empty title as "", so the page finds every member
  // in each reminder.
  EXPECT_EQ(prompt_card_json(ReminderCard{"abc|3600", "", std::nullopt, {"a@x.org", "Bo"}, 1, 60}).dump(),
            R"({"kind":"reminder","event_id":"abc|3600","title":"","platform":null,"with":["a@x.org","Bo"],)"
            R"("extra":1,"seconds":60.0})");
}

// Width and margin are both multiplied by the scale, then taken from the right edge of the work
// area. At 1.5 a card 460 wide takes 690 and the margin of 16 becomes 24, so x is 1920 - 690 - 24
// = 1206 and y is 24.
TEST(PromptWindowPosition, TopRightOfTheWorkAreaAtEveryScale) {
  struct Case {
    double scale;
    double width;
    host::Position at;
  } cases[] = {
      {1.0, 460, {1444, 16}}, {1.0, 560, {1344, 16}}, {1.5, 460, {1206, 24}}, {1.25, 560, {1900 - 700, 20}},
  };
  for (const auto& c : cases) {
    host::Monitor m = kScreen;
    m.scale_factor = c.scale;
    EXPECT_EQ(prompt_window_position(m, c.width), c.at) << c.scale << " " << c.width;
  }
  // A work area left of the primary screen; nothing clamps the result.
  host::Monitor left{"l", {-1280, 0}, {1280, 1024}, {-1280, 30}, {1280, 994}, 1.0};
  // x comes to -476, which is valid on a screen left of the primary one; y is the work area's top,
  // 30, plus the margin of 16.
  EXPECT_EQ(prompt_window_position(left, 460), (host::Position{-1280 + 1280 - 460 - 16, 46}));
}

TEST_F(PromptCardTest, TheWindowIsBuiltSizedAndPlacedForEachCard) {
  ASSERT_EQ(*prompt_card(), nullptr);
  // The monitors must be known before the card is shown, since its place is worked out then: 1920
  // - 560 - 16 = 1344 for the reminder below.
  host.set_screen({.monitors = {kScreen}, .primary = 0});
  show(ReminderCard{"e|1", "Standup", "Zoom", {"Ann"}, 0, 60});
  json w = window("prompt");
  ASSERT_FALSE(w.is_null());
  EXPECT_EQ(w["url"], "brunq-ui://localhost/prompt.html");
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["focused"], false);
  EXPECT_EQ(w["focusable"], false);
  EXPECT_EQ(w["always_on_top"], true);
  EXPECT_EQ(w["decorations"], false);
  EXPECT_EQ((json{w["x"], w["y"], w["width"], w["height"]}), (json{1344, 16, 560, 104}));

  // An offer replacing the reminder narrows the window; the page is told.
  show(OfferCard{"Zoom", 45});
  w = window("prompt");
  // The right edge stays at 1904 when the width changes: 1344 + 560 before, 1444 + 460 now.
  EXPECT_EQ((json{w["x"], w["y"], w["width"], w["height"]}), (json{1444, 16, 460, 104}));
  EXPECT_EQ(prompt_card()->dump(), R"({"kind":"offer","service":"Zoom","seconds":45.0})");
  ASSERT_FALSE(emitted.empty());
  // json compares numbers by value, so the 45 here matches a payload holding 45.0.
  EXPECT_EQ(emitted.back(), (json{{"event", "brunq://prompt-card"},
                                  {"payload", {{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}},
                                  {"to", ""}}));

  // At scale 1.5 the size and the margin are scaled too.
  host::Monitor hi = kScreen;
  hi.scale_factor = 1.5;
  host.set_screen({.monitors = {hi}, .primary = 0});
  show(OfferCard{"Zoom", 45});
  w = window("prompt");
  // 460 and 104 times 1.5 give 690 and 156.
  EXPECT_EQ((json{w["x"], w["y"], w["width"], w["height"]}), (json{1206, 24, 690, 156}));

  // Hidden, not destroyed; the card is gone.
  hide_prompt_window(host, aw());
  host.run_until_idle();
  // Reading "visible" as false also proves that the window still exists, because a destroyed one
  // would give null.
  EXPECT_EQ(window("prompt")["visible"], false);
  EXPECT_EQ(*prompt_card(), nullptr);
  EXPECT_TRUE(std::holds_alternative<CardIdle>((*aw().calls.lock())->card_state));
}

TEST_F(PromptCardTest, WithoutAPrimaryMonitorTheCardShowsWhereTheWindowWasBuilt) {
  host.set_screen({.monitors = {kScreen}, .primary = std::nullopt});
  show(EndedCard{20});
  json w = window("prompt");
  EXPECT_EQ(w["visible"], true);
  // With no primary monitor nothing moves the window, so it stays centred where it was built, 560
  // by 104. The centre is that of the whole 1080-high screen, not of the work area: x 680, y 488.
  EXPECT_EQ((json{w["x"], w["y"]}), (json{(1920 - 560) / 2, (1080 - 104) / 2}));
}

TEST_F(PromptCardTest, AFailedBuildLogsAndKeepsTheCard) {
  test::LogCapture logs;
  host.set_create_window_fails(true);
  show(OfferCard{"Webex", 45});
  EXPECT_TRUE(window("prompt").is_null());
  // The command answers from the stored card and not from the window, so it still has the offer
  // although nothing could be shown.
  EXPECT_EQ((*prompt_card())["service"], "Webex");
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warn brunq_desktop_lib::calls calls: couldn't show the card: the window system refused the "
                      "window"),
            lines.end())
      << ::testing::PrintToString(lines);
  for (const auto& e : emitted) EXPECT_NE(e["event"], "brunq://prompt-card");
}

TEST_F(PromptCardTest, CardUpdates) {
  show(EndedCard{20});
  (*aw().calls.lock())->card_state = CardEnded{kNow + 20};
  // KeepCard changes nothing: the window that show() put up must still be visible.
  apply_card_update(host, aw(), KeepCard{});
  host.run_until_idle();
  EXPECT_EQ(window("prompt")["visible"], true);
  // Drops the events from showing the card, so the comparison below covers everything that ending
  // the meeting emits.
  emitted.clear();
  apply_card_update(host, aw(), EndMeeting{});
  host.run_until_idle();
  EXPECT_EQ(window("prompt")["visible"], false);
  EXPECT_EQ(*prompt_card(), nullptr);
  EXPECT_TRUE(std::holds_alternative<CardIdle>((*aw().calls.lock())->card_state));
  EXPECT_EQ(emitted, (std::vector<json>{{{"event", "brunq://end-meeting"}, {"payload", nullptr}, {"to", ""}}}));
  apply_card_update(host, aw(), ShowCard{OfferCard{"Slack", 45}});
  host.run_until_idle();
  EXPECT_EQ(window("prompt")["visible"], true);
  EXPECT_EQ((*prompt_card())["service"], "Slack");
}

// The answers, each on a fresh state with the card it answers.
TEST(PromptAnswers, Table) {
  // Each row gives the state before the answer (card, offered_platform) and everything the answer
  // may touch. A new side effect of an answer needs a column here, or the other rows will not
  // notice it.
  struct Case {
    const char* answer;
    std::optional<PromptCard> card;
    std::optional<std::string> offered_platform;
    std::vector<json> events;  // after the card was shown: {event, payload}
    bool card_up;               // the prompt window is still shown
    bool analytics;             // "meeting_prompt_answered" queued
    bool seen;                  // the current call is remembered
    std::vector<std::string> ignored;
    bool countdown_done;
    bool main_shown;
    bool panel_up;  // the live panel was shown
  };
  const PromptCard offer = OfferCard{"Zoom", 45};
  const PromptCard facetime = OfferCard{"FaceTime", 45};
  const PromptCard ended = EndedCard{20};
  const PromptCard reminder = ReminderCard{"r|1", "Planning", std::nullopt, {}, 0, 60};
  const PromptCard untitled = ReminderCard{"r|2", "", std::nullopt, {}, 0, 60};
  const json end{{"event", "brunq://end-meeting"}, {"payload", nullptr}};
  const json start_null{{"event", "brunq://start-meeting"}, {"payload", nullptr}};
  // Answers are matched exactly: "Keep" and the unknown "later" succeed but leave the card up. For
  // turn_off, an offer without a platform adds nothing to the ignored list, yet the call is still
  // remembered and the answer queued. For record, a reminder sends its title even when empty,
  // while an offer sends null.
  const Case cases[] = {
      {"keep", ended, "zoom", {}, false, false, false, {}, true, false, false},
      {"Keep", ended, "zoom", {}, true, false, false, {}, false, false, false},
      {"stop", ended, "zoom", {end}, false, false, false, {}, true, false, false},
      {"dismiss", offer, "zoom", {}, false, false, false, {}, false, false, false},
      {"not_now", offer, "zoom", {}, false, true, true, {}, false, false, false},
      {"transcribe", offer, "zoom", {start_null}, false, true, true, {}, false, false, true},
      {"turn_off", offer, "zoom", {}, false, true, true, {"zoom"}, false, false, false},
      {"turn_off", facetime, std::nullopt, {}, false, true, true, {}, false, false, false},
      {"record", reminder, "zoom", {{{"event", "brunq://start-meeting"}, {"payload", {{"title", "Planning"}}}}},
       false, false, false, {}, false, true, false},
      {"record", untitled, "zoom", {{{"event", "brunq://start-meeting"}, {"payload", {{"title", ""}}}}},
       false, false, false, {}, false, true, false},
      {"record", offer, "zoom", {start_null}, false, false, false, {}, false, true, false},
      {"later", offer, "zoom", {}, true, false, false, {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + " " + prompt_card_json(*c.card).dump());
    // TestBody is pure virtual in the base, so it needs a body before the fixture can be built as
    // a local. A new one for each row keeps preferences, windows and the queue apart.
    struct Fixture : PromptCardTest {
      void TestBody() override {}
    } f;
    {
      // The braces release the calls lock before show() and answer(), which work on the same
      // state.
      auto calls = f.aw().calls.lock();
      (*calls)->current_call = CallCandidate{"zoom.exe", "Zoom", false};
      (*calls)->offered_call_app = "zoom_app";
      (*calls)->offered_platform = c.offered_platform;
    }
    f.show(*c.card);
    // Hidden first, so that a visible main window can only be the answer's doing.
    if (auto main = f.host.window("main")) (void)main->hide();
    f.emitted.clear();

    auto r = f.answer(c.answer);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    std::vector<json> events;
    for (const auto& e : f.emitted) {
      EXPECT_EQ(e["to"], "");
      // A preferences event still has its target checked but is left out of the list, so rows need
      // not spell out its payload.
      if (e["event"] != "brunq://preferences") events.push_back({{"event", e["event"]}, {"payload", e["payload"]}});
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(f.window("prompt")["visible"], c.card_up);
    EXPECT_EQ(f.prompt_card()->is_null(), !c.card_up);
    auto answered = f.queued_answers();
    if (c.analytics) {
      // ASSERT, not EXPECT, because the next lines index the first element.
      ASSERT_EQ(answered.size(), 1u);
      EXPECT_EQ(answered[0]["call_app"], "zoom_app");
      EXPECT_EQ(answered[0]["answer"], c.answer);
    } else {
      EXPECT_TRUE(answered.empty());
    }
    // Taken only after the last prompt_card() of the row, which needs this lock too; it is held
    // until the row ends.
    auto calls = f.aw().calls.lock();
    if (c.seen) {
      EXPECT_EQ((*calls)->seen_calls, (std::map<std::string, double>{{"zoom.exe", kNow}}));
      EXPECT_FALSE((*calls)->current_call);
    } else {
      EXPECT_TRUE((*calls)->seen_calls.empty());
      EXPECT_TRUE((*calls)->current_call);
    }
    EXPECT_EQ((*calls)->countdown_done, c.countdown_done);
    // Read back from the file, which shows that turn_off saved its change. The account is "u1"
    // because the constructor signs that user in.
    auto saved = store::load_preferences_from(store::preferences_path()).settings.accounts;
    EXPECT_EQ(saved["u1"].ignored_call_apps, c.ignored);
    EXPECT_EQ(f.window("main")["visible"], c.main_shown);
    const json panel = f.window("panel");
    // Most rows have no panel window at all. The is_object test must come first, as indexing a
    // const json null by key is an error.
    EXPECT_EQ(panel.is_object() && panel["visible"] == true, c.panel_up);
  }
}

TEST_F(PromptCardTest, NoOfferedCallAppNoAnalytics) {
  (*aw().calls.lock())->current_call = CallCandidate{"page:Google Meet", "Google Meet", true};
  // offered_call_app was never set, so the answer still marks the call as seen but has no app to
  // report.
  show(OfferCard{"Google Meet", 45});
  ASSERT_TRUE(answer("not_now"));
  EXPECT_TRUE(queued_answers().empty());
  EXPECT_EQ((*aw().calls.lock())->seen_calls.count("page:Google Meet"), 1u);
}

TEST_F(PromptCardTest, ABrokenCallsLockIsNoCrash) {
  test::LogCapture logs;
  show(OfferCard{"Zoom", 45});
  // From here on each attempt to take the calls lock fails: the query answers null as if there
  // were no card, and the answer hands back the error.
  aw().calls.poison();
  EXPECT_EQ(*prompt_card(), nullptr);
  auto r = answer("dismiss");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "calls lock");
  // The failed answer must not have hidden the window: card and window change together or not at
  // all.
  EXPECT_EQ(window("prompt")["visible"], true);
  // There is no result to check here; the call only has to return.
  set_prompt_card(aw(), std::nullopt);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "error brunq_desktop_lib::calls calls lock"), lines.end())
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace brunq::awareness
