// The call detection task's own ends (a failing probe job, a broken calls lock) and `detect_calls`, in process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <future>
#include <stdexcept>

#include "awareness/call_detection_task.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "native/fake/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_context.h"

namespace brunq::awareness {
namespace {

using json = nlohmann::json;
using native::MicrophoneUser;

// A clock whose sleeps end at once, counted.
Clock instant_clock(int& sleeps) {
  Clock c = Clock::system();
  c.sleep = [&sleeps](std::chrono::steady_clock::duration) -> boost::asio::awaitable<void> {
    ++sleeps;
    co_return;
  };
  return c;
}

// Runs the task to its end on a private runtime; false when it did not end.
bool run_to_end(AwarenessState& state, CallsDeps deps) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  deps.blocking = pool.get_executor();
  auto done = boost::asio::co_spawn(io, run_call_detection(state, std::move(deps), 1), boost::asio::use_future);
  io.run_for(std::chrono::seconds(20));
  pool.join();
  return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(CallDetectionTask, AFailingProbeJobEndsTheTaskWithAWarning) {
  test::LogCapture logs;
  int sleeps = 0;
  AwarenessState state(instant_clock(sleeps));
  int scans = 0;
  CallsDeps deps;
  deps.scan = [&scans]() -> ProbeResult {
    if (++scans == 3) throw std::runtime_error("scanner crashed");
    return std::vector<MicrophoneUser>{};
  };
  ASSERT_TRUE(run_to_end(state, std::move(deps)));
  EXPECT_EQ(scans, 3);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warn brunq_desktop_lib::calls calls: probe failed: scanner crashed"}));
}

TEST(CallDetectionTask, ABrokenCallsLockEndsTheTaskWithoutAborting) {
  test::LogCapture logs;
  int sleeps = 0;
  AwarenessState state(instant_clock(sleeps));
  int scans = 0;
  CallsDeps deps;
  deps.scan = [&]() -> ProbeResult {
    if (++scans == 2) state.calls.poison();
    return std::vector<MicrophoneUser>{{"zoom", {"Zoom Meeting"}, 42}};
  };
  std::vector<CardUpdate> applied;
  deps.apply = [&](const CardUpdate& u) { applied.push_back(u); };
  ASSERT_TRUE(run_to_end(state, std::move(deps)));
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(applied.size(), 1u);  // the first pass only; not signed in, so nothing to show
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error brunq_desktop_lib::calls calls lock"}));
}

class DetectCalls : public ::testing::Test {
 protected:
  DetectCalls() {
    state->platform = fakes.platform();
    register_calls_commands(registry);
  }
  core::CommandResult detect() {
    test::TestContext context(state);
    core::CommandCall call{.command = "detect_calls", .window = "main", .state = state, .context = &context};
    return registry.find("detect_calls")->sync(call);
  }
  native::fake::FakePlatform fakes;
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>(core::AppConfig{}, nullptr, std::nullopt);
  core::CommandRegistry registry;
};

TEST_F(DetectCalls, EveryClassifiedProcessButThisOneInOrder) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  fakes.microphone_sessions->set({7, self, 8, 9});
  fakes.desktop_windows->set_executable(7, "chrome");
  fakes.desktop_windows->set_executable(self, "zoom");
  fakes.desktop_windows->set_executable(8, "zoom");
  fakes.desktop_windows->set_windows({{1, 7, "Meet \xE2\x80\x93 abc-defg-hij - Chromium"}});
  auto answer = detect();
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(answer->dump(),
            R"([{"app":"meet","pid":7,"executable":"chrome","in_browser":true,)"
            R"("window_title":"Meet – abc-defg-hij - Chromium"},)"
            R"({"app":"zoom","pid":8,"executable":"zoom","in_browser":false,"window_title":null},)"
            R"({"app":"other","pid":9,"executable":"","in_browser":false,"window_title":null}])");
}

TEST_F(DetectCalls, AFailingListingRejectsWithItsText) {
  fakes.microphone_sessions->fail_with(native::NativeError::audio("Connection refused"));
  auto answer = detect();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "audio: Connection refused");
}

TEST(DetectCallsBound, AHungListingGivesUpWithoutWaitingForIt) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  boost::asio::thread_pool pool(1);
  std::function<ProbeResult()> scan = [released]() -> ProbeResult {
    released.wait();
    return std::vector<MicrophoneUser>{};
  };
  auto answer = detect_calls(scan, pool.get_executor(), 1, std::chrono::milliseconds(50));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "audio: the sound server did not answer within 50 ms");
  release->set_value();
  pool.join();
  // A listing that answers in time.
  boost::asio::thread_pool again(1);
  auto ok = detect_calls(scan, again.get_executor(), 1, std::chrono::seconds(20));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, nlohmann::ordered_json::array());
  again.join();
}

}  // namespace
}  // namespace brunq::awareness
