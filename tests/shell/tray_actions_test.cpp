// The tray on the fake host, in process: refreshes, the toggles and quitting with its time limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "api/api_client.h"
#include "core/app_state.h"
#include "app/backend.h"
#include "base/log.h"
#include "base/runtime.h"
#include "host/fake/fake_host.h"
#include "commands/language_commands.h"
#include "shell/shell_state.h"
#include "shell/tray.h"
#include "store/language.h"
#include "store/translations.h"
#include "support/temp_dir.h"

namespace brunq::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs the tray of a whole backend against a fake host in the test's own process. The tests
// replace functions in TrayActions with small coroutines, start a refresh, a menu event or the
// quit task, and run the fake's main loop until the dumped menu, the log or the exit request shows
// the outcome. Log records are collected under a mutex, because the backend has worker threads of
// its own.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    base::log::init({.filter = "warn,brunq_desktop_lib=info"});
    // The sink captures this fixture, so it is set in the body, when log and its mutex exist, and
    // removed in the destructor.
    base::log::set_console_for_tests([this](const base::log::Record& r) {
      std::lock_guard g(log_mutex);
      log.push_back(std::string(base::log::level_name(r.level)) + " " + std::string(r.message));
    });
    fake.install(backend.handlers(), backend.invoke_handler());
    fake.run_until_idle();  // setup
  }
  ~TrayTest() override {
    // Shutdown comes before the sink is removed, so what it logs is still collected. The log
    // members are declared after the backend and would be gone by the time the backend's own
    // destructor ran.
    backend.shutdown();
    base::log::set_console_for_tests(nullptr);
  }

  // Runs the main loop until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without a
    // turn of the loop. The limit is looked at only between turns.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      fake.run_one(10ms);
    }
    return true;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard g(log_mutex);
    return log;
  }
  json menu() { return fake.dump("tray")["brunq"]["menu"]; }
  TrayActions& actions() { return backend.state()->shell->actions; }
  // The recorder's switches as the tray reads them; the test changes them between refreshes.
  void show_switches(std::shared_ptr<RecordingSwitches> switches) {
    // The shared pointer is read at each call, so a test that writes through its own copy changes
    // what the next refresh sees. The capture lives in the stored function, not in the coroutine's
    // frame, so that function has to stay in place while a call runs.
    actions().recording = [switches](core::Context&) -> asio::awaitable<RecordingSwitches> { co_return *switches; };
  }

  // Members are built in this order and destroyed in reverse: the folder and the variables are
  // there before the backend starts and outlast it.
  test::TempDir home;
  test::ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  test::ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "run").c_str()};
  test::ScopedEnv credentials{"BRUNQ_TEST_CREDENTIALS", "memory"};  // never the user's keyring
  test::ScopedEnv native{"BRUNQ_TEST_NATIVE", "fake"};               // nor the computer's sound server
  host::FakeHost fake;
  app::Backend backend{fake, app::BackendOptions{.args = {"brunq"}, .workers = 2, .blocking_threads = 1}};
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(TrayTest, TheSnapshotReadsTheSharedState) {
  show_switches(std::make_shared<RecordingSwitches>(RecordingSwitches{.recording = true, .muted = true}));
  **backend.state()->sign_in.email.lock() = "someone@example.org";
  // Blocks this thread without running the main loop, so the snapshot has to complete on the
  // runtime alone.
  auto s = asio::co_spawn(backend.runtime().executor(), current_tray_state(backend), asio::use_future).get();
  EXPECT_TRUE(s.recording);
  EXPECT_TRUE(s.muted);
  EXPECT_FALSE(s.paused);
  EXPECT_FALSE(s.signed_in);  // no session
  EXPECT_EQ(s.email, "someone@example.org");
  EXPECT_EQ(s.environment, "development");

  // Without a session the menu stays the signed-out one, even while recording.
  refresh_tray(backend);
  ASSERT_TRUE(pump_until([&] { return menu().size() == 6; }));
}

TEST_F(TrayTest, SignedInWhileRecordingTheMenuSteersTheMeeting) {
  auto switches = std::make_shared<RecordingSwitches>(RecordingSwitches{.recording = true, .muted = true});
  show_switches(switches);
  backend.state()->api_client->session().tokens = api::Tokens("a.b.c", "r");  // nothing else runs yet
  **backend.state()->sign_in.email.lock() = "someone@example.org";
  refresh_tray(backend);
  ASSERT_TRUE(pump_until([&] { return menu().size() == 13; })) << menu().dump();
  std::vector<std::string> ids, labels;
  for (const auto& i : menu()) {
    // Separators are kept as a dash so that positions in ids, labels and the menu agree: index 3
    // is the mute entry in all three.
    ids.push_back(i["separator"] == true ? "-" : i["id"].get<std::string>());
    labels.push_back(i["label"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "workspace", "panel", "mute", "pause", "end", "settings", "email",
                                           "-", "version", "updates", "-", "quit"}));
  EXPECT_EQ(labels[3], "Unmute my microphone");
  EXPECT_EQ(labels[4], "Stop listening");
  EXPECT_EQ(labels[7], "someone@example.org");
  EXPECT_EQ(menu()[7]["enabled"], false);

  // The switches change, the next refresh shows it.
  *switches = RecordingSwitches{.recording = true, .paused = true, .muted = false};
  refresh_tray(backend);
  // The menu has thirteen entries before and after this refresh, so the wait is for the label and
  // not for the size.
  ASSERT_TRUE(pump_until([&] { return menu()[3]["label"] == "Mute my microphone"; }));
  EXPECT_EQ(menu()[4]["label"], "Start listening");
}

TEST_F(TrayTest, ARefreshRelabelsTheMenuInTheShownLanguage) {
  ASSERT_EQ(menu()[0]["label"], "Open Brunq");
  commands::apply_shown_language(*backend.state(), "fr");
  refresh_tray(backend);
  std::string french = store::translate("fr", "desktop.tray.open");
  EXPECT_TRUE(pump_until([&] { return menu()[0]["label"] == french; })) << menu().dump();
}

TEST_F(TrayTest, MuteAndListeningFlipTheirSwitch) {
  std::mutex m;
  std::vector<std::string> calls;
  actions().apply_muted = [&](core::Context&, bool v) -> asio::awaitable<void> {
    std::lock_guard g(m);
    calls.push_back(std::string("muted=") + (v ? "true" : "false"));
    co_return;
  };
  actions().apply_paused = [&](core::Context&, bool v) -> asio::awaitable<void> {
    std::lock_guard g(m);
    calls.push_back(std::string("paused=") + (v ? "true" : "false"));
    co_return;
  };
  // Each event asks for the opposite of the current value: muted is true, so mute sends false;
  // paused is left at false, so pause sends true.
  show_switches(std::make_shared<RecordingSwitches>(RecordingSwitches{.recording = true, .muted = true}));
  fake.handlers().menu_event("mute");
  fake.handlers().menu_event("pause");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard g(m);
    return calls.size() == 2;
  }));
  // The order in which the two calls arrive isn't fixed, so they are sorted before the comparison.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"muted=false", "paused=true"}));
}

TEST_F(TrayTest, APanelThatCannotBeShownIsAWarning) {
  host::FakeScreen screen = fake.screen();
  screen.current_monitor_fails = true;  // the new panel cannot be placed
  fake.set_screen(std::move(screen));
  fake.handlers().menu_event("panel");
  auto tray_lines = [&] {
    std::vector<std::string> lines;
    // Each collected line is the level, a space and the message, so the prefix is searched for
    // with a space in front.
    for (auto& l : log_lines())
      if (l.find(" tray: ") != std::string::npos) lines.push_back(l);
    return lines;
  };
  ASSERT_TRUE(pump_until([&] { return !tray_lines().empty(); }));
  EXPECT_TRUE(tray_lines()[0].starts_with("warn tray: couldn't show the panel: ")) << tray_lines()[0];
}

struct QuitCase {
  const char* name;
  bool recording;
  std::chrono::milliseconds stop_takes;
  bool warned;
};

class Quit : public TrayTest, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(Quit, StopsARunningMeetingWithinTheLimitThenExitsWithZero) {
  const QuitCase& c = GetParam();
  // Shared ownership, because a stop that is given up may still hold the counter after the test
  // body has ended.
  auto stops = std::make_shared<std::atomic<int>>(0);
  show_switches(std::make_shared<RecordingSwitches>(RecordingSwitches{.recording = c.recording}));
  actions().stop_meeting = [stops, takes = c.stop_takes](core::Context&) -> asio::awaitable<void> {
    // Counted before the wait, so a stop that is later abandoned still counts as one call.
    ++*stops;
    asio::steady_timer t(co_await asio::this_coro::executor, takes);
    co_await t.async_wait(asio::use_awaitable);
  };
  // Taken before the task is spawned, so the measured time can't be shorter than the limit the
  // task waits out.
  auto started = std::chrono::steady_clock::now();
  backend.runtime().spawn(quit_task(backend, 300ms));
  // pump_until gives up after 5 s, half of the slowest stop, so a quit that waited for the 10 s
  // stop would fail here.
  ASSERT_TRUE(pump_until([&] { return fake.exit_requested(); }));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(fake.exit_code(), 0);
  EXPECT_EQ(stops->load(), c.recording ? 1 : 0);
  bool warned = false;
  for (const auto& l : log_lines())
    warned |= l == "warn quit: the meeting didn't finish in time — the next launch finishes it";
  EXPECT_EQ(warned, c.warned);
  if (c.warned) {
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3s);  // the stop was abandoned, not awaited
  }
}

INSTANTIATE_TEST_SUITE_P(Tray, Quit,
                         ::testing::Values(QuitCase{"idle", false, 0ms, false},
                                           QuitCase{"stop_in_time", true, 20ms, false},
                                           QuitCase{"stop_too_slow", true, 10s, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brunq::shell
