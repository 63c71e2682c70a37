// The call detection task's own ends (a failing probe job, a broken calls lock) and `detect_calls`, in process.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <unistd.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "awareness/call_detection.h"
#include "awareness/call_detection_task.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "native/fake/fake_platform.h"
#include "support/log_capture.h"
#include "support/sleeper_wait.h"
#include "support/test_context.h"

namespace brunq::awareness {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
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

// The task on a manual clock with a platform that can watch the microphone: the users it lists, the watch's
// `changed` and the passes it made.
class QuietCalls : public ::testing::Test {
 protected:
  using Users = std::vector<MicrophoneUser>;
  void start(bool watches) {
    CallsDeps deps;
    deps.scan = [this]() -> ProbeResult {
      std::lock_guard g(mutex_);
      ++scans_;
      return users_;
    };
    if (watches)
      deps.watch = [this](std::function<void()> changed) {
        std::lock_guard g(mutex_);
        changed_ = std::move(changed);
        return true;
      };
    deps.signed_in = []() -> boost::asio::awaitable<bool> { co_return true; };
    deps.apply = [this](const CardUpdate& u) {
      std::lock_guard g(mutex_);
      if (const auto* show = std::get_if<ShowCard>(&u)) shown_.push_back(show->card);
    };
    deps.blocking = runtime_.blocking_pool().get_executor();
    runtime_.spawn(run_call_detection(state_, std::move(deps), 1), "calls");
  }
  void set_users(Users users) {
    std::lock_guard g(mutex_);
    users_ = std::move(users);
  }
  int scans() {
    std::lock_guard g(mutex_);
    return scans_;
  }
  // What the watch reports: a stream started or ended.
  void streams_changed() {
    std::function<void()> changed;
    {
      std::lock_guard g(mutex_);
      changed = changed_;
    }
    ASSERT_TRUE(changed);
    changed();
  }
  std::vector<PromptCard> shown() {
    std::lock_guard g(mutex_);
    return shown_;
  }
  // Moves the clock by `by` once the task sleeps with `left` to go.
  void advance(std::chrono::seconds left, std::chrono::seconds by) {
    ASSERT_TRUE(test::asleep_for(*clock_, left));
    clock_->advance(by);
  }

  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  AwarenessState state_{Clock::on(clock_)};
  std::mutex mutex_;
  Users users_;
  int scans_ = 0;
  std::function<void()> changed_;
  std::vector<PromptCard> shown_;
  base::Runtime runtime_{1, 1, "calls-rt", clock_};  // last: it ends before what the task uses
};

// Nobody on the microphone: no pass until the watch hears a stream start, then one at once, which offers the
// call; with someone on it the task passes every 2 s again.
TEST_F(QuietCalls, WithNobodyOnTheMicrophoneAPassWaitsForAStreamToStart) {
  start(/*watches=*/true);
  advance(kCallsQuietLimit, 30s);
  ASSERT_TRUE(test::asleep_for(*clock_, 30s));
  EXPECT_EQ(scans(), 1);

  set_users({{"zoom", {"Zoom Meeting"}, 42}});
  streams_changed();
  ASSERT_TRUE(test::Headless::eventually([&] { return shown().size() == 1; }));
  EXPECT_EQ(shown()[0], (PromptCard{OfferCard{"Zoom", 45}}));
  EXPECT_EQ(scans(), 2);
  advance(kCallsIdlePeriod, 2s);
  ASSERT_TRUE(test::Headless::eventually([&] { return scans() == 3; }));
}

// The timed changes still come without a stream event: a pass at the quiet limit, and one when a seen meeting
// page is due to be forgotten (as a pass every 2 s would have forgotten it).
TEST_F(QuietCalls, AQuietWaitEndsAtTheLimitOrWhenASeenPageIsDueToBeForgotten) {
  {
    auto calls = state_.calls.lock();
    ASSERT_TRUE(calls);
    (*calls)->seen_calls[std::string(kPageKeyPrefix) + "abc-defg-hij"] = wall_seconds(clock_->now()) - 590;
  }
  start(/*watches=*/true);
  advance(10s, 10s);
  advance(kCallsQuietLimit, kCallsQuietLimit);
  ASSERT_TRUE(test::asleep_for(*clock_, kCallsQuietLimit));
  EXPECT_EQ(scans(), 3);
  auto calls = state_.calls.lock();
  ASSERT_TRUE(calls);
  EXPECT_TRUE((*calls)->seen_calls.empty());
}

// A platform that cannot watch keeps the pass every 2 s.
TEST_F(QuietCalls, WithoutAWatchThePassComesEveryTwoSeconds) {
  start(/*watches=*/false);
  advance(kCallsIdlePeriod, 2s);
  advance(kCallsIdlePeriod, 2s);
  ASSERT_TRUE(test::asleep_for(*clock_, kCallsIdlePeriod));
  EXPECT_EQ(scans(), 3);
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
