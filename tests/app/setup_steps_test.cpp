// Setup's steps that stand on their own: the identifier check, the start-at-login default and the analytics
// files, against real files in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/app_state.h"
#include "app/background_tasks.h"
#include "app/backend.h"
#include "core/config.h"
#include "app/setup.h"
#include "host/fake/fake_host.h"
#include "store/preferences.h"
#include "store/preferences_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "support/uuid.h"

namespace brunq::app {
namespace {

namespace fs = std::filesystem;
using core::AppState;
using core::app_config;
using nlohmann::json;
using test::LogCapture;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// The two identifiers share a prefix, io.brunq.desktop, so a comparison by prefix would wrongly
// pass. Only the mismatch may log, and it does so in a single line.
TEST(SetupSteps, AnIdentifierMismatchIsLoggedWithTheHostIdentifierFirst) {
  LogCapture log;
  EXPECT_TRUE(check_identifier("io.brunq.desktop", "io.brunq.desktop"));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(check_identifier("io.brunq.desktop.dev", "io.brunq.desktop"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error brunq_desktop_lib identifier io.brunq.desktop.dev doesn't match app id "
                                   "io.brunq.desktop"))
      << lines[0];
  // The line must also name the variable, so that whoever reads the log learns which setting to
  // look at.
  EXPECT_NE(lines[0].find("BRUNQ_ENVIRONMENT"), std::string::npos);
}

// Points the data and configuration folders into a temporary one, so the real user's files are not
// touched. The order of the members matters: the variables and the folder path are built from
// home, which must therefore be constructed first.
class WithDataFolder : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv data{"XDG_DATA_HOME", (home / "data").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").c_str()};
  fs::path folder = home / "data" / "io.brunq.desktop";
};

using LoginItemDefault = WithDataFolder;

// The enable callback loads the preferences while it runs, so saved_first records whether the flag
// was already stored at that moment. Saving first means that an enable which never returns is not
// repeated at the next launch.
TEST_F(LoginItemDefault, IsAppliedOnceAndSavedBeforeEnabling) {
  int calls = 0;
  bool saved_first = false;
  auto enable = [&]() -> host::HostResult<void> {
    ++calls;
    saved_first = store::load_preferences().login_item_default_applied;
    return {};
  };
  apply_login_item_default(enable, true);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(saved_first);
  auto text = read_text(folder / "preferences.json");
  EXPECT_EQ(json::parse(text)["login_item_default_applied"], true);

  apply_login_item_default(enable, true);
  EXPECT_EQ(calls, 1);
  // The second call finds the flag set, so it neither enables again nor changes the file.
  EXPECT_EQ(read_text(folder / "preferences.json"), text);
}

TEST_F(LoginItemDefault, KeepsTheOtherSettingsAndLogsAFailedEnable) {
  store::SavedPreferences before;
  before.settings.panel_shortcuts = false;
  store::save_preferences(before);
  LogCapture log;
  // The host refuses, which must end as a warning and not as a failed setup.
  apply_login_item_default([]() -> host::HostResult<void> { return std::unexpected(host::HostError{"no session"}); },
                           false);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warn brunq_desktop_lib::preferences launch at login: no session"});
  auto after = store::load_preferences();
  // The flag stays set after the failure, so launch at login is tried once and not again at each
  // start.
  EXPECT_TRUE(after.login_item_default_applied);
  EXPECT_FALSE(after.settings.panel_shortcuts);
}

TEST_F(LoginItemDefault, AFirstFileAsksForCaptureProtectionOnlyWhereTheDesktopHasIt) {
  auto enable = []() -> host::HostResult<void> { return {}; };
  struct Case {
    bool earlier_file;
    bool supported;
    bool hidden;
  };
  // Without an earlier file the setting follows what the desktop supports: false gives false, true
  // gives true. In the last case a file with default settings exists already, so its true stays
  // even though the desktop has no support.
  for (const Case c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true}}) {
    fs::remove_all(folder);
    // Removing the folder clears only the disk. The cache would still carry the previous case's
    // settings into this one.
    store::reset_preferences_cache_for_tests();
    if (c.earlier_file) store::save_preferences(store::SavedPreferences{});
    apply_login_item_default(enable, c.supported);
    EXPECT_EQ(store::load_preferences().settings.panel_hidden_from_share, c.hidden)
        << "earlier file " << c.earlier_file << ", supported " << c.supported;
    // The cached copy has to follow the file, or running code would act on a setting that differs
    // from the saved one.
    EXPECT_EQ(store::current_preferences().panel_hidden_from_share, c.hidden);
  }
}

class AnalyticsFiles : public WithDataFolder {
 protected:
  AppState state{app_config(), nullptr, std::string("phc_test")};

  // This and the next helper lock, copy the value out and release the lock within the one
  // expression, so a test holds no lock while it calls the code under test.
  std::string anonymous_id() { return (*state.analytics.identity.lock())->anonymous_id; }
  std::vector<json> queue() { return **state.analytics.queue.lock(); }
  json queue_file() { return json::parse(read_text(folder / "analytics-queue.json")); }
};

TEST_F(AnalyticsFiles, AFirstLaunchMakesAnIdAndTheSecondKeepsIt) {
  // The result says whether a new id was made: true on the first launch, false once a file
  // supplied it.
  EXPECT_TRUE(load_analytics_files(state, folder));
  auto id = anonymous_id();
  EXPECT_THAT(id, ::testing::MatchesRegex(test::kUuidV4Pattern));
  EXPECT_EQ(read_text(folder / "analytics.json"), (json{{"anonymous_id", id}}.dump()));
  EXPECT_EQ(**state.analytics.identity_path.lock(), folder / "analytics.json");

  // A second AppState plays the next launch. It shares only the folder with the first, so an equal
  // id must have come from the file.
  AppState again{app_config(), nullptr, std::string("phc_test")};
  EXPECT_FALSE(load_analytics_files(again, folder));
  EXPECT_EQ((*again.analytics.identity.lock())->anonymous_id, id);
}

TEST_F(AnalyticsFiles, ANewInstallationQueuesItsEventAfterTheSavedOnes) {
  // A saved queue without an identity file still counts as a new installation, because the id file
  // decides that. The old event must keep its place in front.
  write_text(folder / "analytics-queue.json", R"([{"event":"a"}])");
  prepare_analytics(state, folder);
  auto q = queue_file();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["event"], "a");
  EXPECT_EQ(q[1]["event"], "Application Installed");
  // The event has to carry the id made in the same call, so the identity must be ready before the
  // event is queued.
  EXPECT_EQ(q[1]["properties"]["distinct_id"], anonymous_id());

  // The next launch keeps the id and queues nothing new.
  AppState again{app_config(), nullptr, std::string("phc_test")};
  prepare_analytics(again, folder);
  // Still 2: the saved events are loaded and written back without doubling, and a known id adds no
  // installation event.
  EXPECT_EQ(queue_file().size(), 2u);
  EXPECT_EQ((*again.analytics.identity.lock())->anonymous_id, anonymous_id());
}

TEST_F(AnalyticsFiles, AnUnusableIdentityFileIsReplaced) {
  // Four ways to be unusable: the id has the wrong type, the root is not an object, the text is
  // not JSON, and the member is missing.
  for (std::string text : {R"({"anonymous_id":42})", "[]", "not json", R"({"other":"x"})"}) {
    SCOPED_TRACE(text);
    write_text(folder / "analytics.json", text);
    // A fresh state for each text, so that no id from the previous round is in memory.
    AppState s{app_config(), nullptr, std::string("phc_test")};
    EXPECT_TRUE(load_analytics_files(s, folder));
    auto written = json::parse(read_text(folder / "analytics.json"));
    std::string id = (*s.analytics.identity.lock())->anonymous_id;
    EXPECT_EQ(written, (json{{"anonymous_id", id}}));
  }
  // An extra member does not make the file unusable: the id is kept and no new one is reported.
  write_text(folder / "analytics.json", R"({"anonymous_id":"kept","more":1})");
  EXPECT_FALSE(load_analytics_files(state, folder));
  EXPECT_EQ(anonymous_id(), "kept");
}

TEST_F(AnalyticsFiles, SavedEventsGoInFrontOfTheQueuedOnes) {
  write_text(folder / "analytics-queue.json", R"( [{"event":"a"},{"event":"b"}] )");
  (**state.analytics.queue.lock()).push_back(json{{"event", "c"}});
  // Event c was queued before the file was read, as can happen early in a launch. It is newer than
  // the saved a and b, so the result is a, b, c in memory and on disk alike.
  load_analytics_files(state, folder);
  json expected = json::parse(R"([{"event":"a"},{"event":"b"},{"event":"c"}])");
  EXPECT_EQ(json(queue()), expected);
  EXPECT_EQ(queue_file(), expected);
  // No temporary file may stay behind next to the saved queue.
  EXPECT_FALSE(fs::exists(folder / "analytics-queue.json.tmp"));
}

TEST_F(AnalyticsFiles, AQueueFileThatIsNoArrayIsOverwritten) {
  write_text(folder / "analytics-queue.json", R"({"event":"a"})");
  (**state.analytics.queue.lock()).push_back(json{{"event", "c"}});
  load_analytics_files(state, folder);
  // An object is not treated as a single event: its contents are dropped, and the file then holds
  // only what was queued in memory.
  EXPECT_EQ(queue_file(), json::parse(R"([{"event":"c"}])"));
}

TEST_F(AnalyticsFiles, APoisonedQueueDropsTheLoadedEventsAndSavesNothing) {
  write_text(folder / "analytics-queue.json", R"([{"event":"a"}])");
  state.analytics.queue.poison();
  load_analytics_files(state, folder);
  // With the queue unusable there is nothing sound to write, so the saved event must stay on disk
  // for a later launch.
  EXPECT_EQ(queue_file(), json::parse(R"([{"event":"a"}])"));
}

// Setup spawns six tasks. Three get their bodies from this test, while the other three need none
// provided to be recorded as spawned.
TEST_F(WithDataFolder, SetupSpawnsTheProvidedTasksInOrderAndNamesTheOthers) {
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (home / "run").c_str()};
  ScopedEnv credentials{"BRUNQ_TEST_CREDENTIALS", "memory"};
  // Shared and atomic because the tasks run on the backend's two workers and each closure holds
  // its own reference to the counter.
  auto ran = std::make_shared<std::atomic<int>>(0);
  host::FakeHost fake;
  {
    // The backend refers to the fake host, so it lives in an inner block and is gone before the
    // host is.
    Backend backend(fake, BackendOptions{.args = {"brunq"}, .workers = 2, .blocking_threads = 1});
    for (auto name : {kUploadsTask, kCallsTask, kUpdatesTask}) {
      // A capturing coroutine lambda: its closure must outlive the call that made the task.
      backend.tasks().provide(name, [ran, text = std::string(200, 'x')](Backend&) -> boost::asio::awaitable<void> {
        // Counts only if the captured text is intact. At 200 characters it lives on the heap, so a
        // closure destroyed too early is likely to show here.
        if (text.size() == 200) ++*ran;
        co_return;
      });
    }
    fake.install(backend.handlers(), backend.invoke_handler());
    fake.run_until_idle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An idle host does not mean that the workers are done, so the count is polled, with a limit
    // that keeps a lost task from hanging the run.
    while (ran->load() < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran->load(), 3);
    auto record = backend.tasks().record();
    // The order is setup's own and not that of the provide calls, which went uploads, calls,
    // updates.
    EXPECT_EQ(record["spawned"], json({"updates", "calls", "calendar", "takes", "unfinished", "uploads"}));
    EXPECT_EQ(record["not_built"], json::array());
    backend.shutdown();
  }
}

}  // namespace
}  // namespace brunq::app
