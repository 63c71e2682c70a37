// The ticker, the limits and the task with a result, on a manual task clock.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/channel.h"
#include "base/limits.h"
#include "base/task_result.h"
#include "base/ticker.h"
#include "clocked_runtime.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

class Timing : public testing::Test, protected testing_clock::ClockedRuntime {
 protected:
  Timing() : ClockedRuntime(3) {}
};

// ---- ticker ---------------------------------------------------------------------------------------------

TEST_F(Timing, ATickerStalledForThreePeriodsDeliversThreeTicksAtOnceAndKeepsItsPhase) {
  Ticker ticker(clock(), 1h, Ticker::First::at_once);
  const auto origin = ticker.next();
  EXPECT_EQ(origin, clock().monotonic());
  auto tick = [&]() -> asio::awaitable<TaskClock::Monotonic> { co_return co_await ticker.tick(); };
  EXPECT_EQ(start_on_strand(tick()).get(), origin);  // the first tick at once

  EXPECT_EQ(clock().advance(3h + 30min), 0u);  // the owner was busy for three and a half periods
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(start_on_strand(tick()).get(), origin + k * 1h);
  EXPECT_FALSE(ticker.ready());
  EXPECT_EQ(ticker.next(), origin + 4h);  // not re-based on the time the owner came back

  // The fourth tick sleeps only the rest of its period.
  auto fourth = start_on_strand(tick());
  ASSERT_TRUE(asleep(1));
  EXPECT_EQ(clock().sleepers()[0].remaining, 30min);
  EXPECT_EQ(clock().advance(30min - 1ms), 0u);
  EXPECT_EQ(clock().advance(1ms), 1u);
  EXPECT_EQ(fourth.get(), origin + 4h);
}

TEST_F(Timing, TheFirstTickCanWaitOnePeriod) {
  const auto start = clock().monotonic();
  Ticker ticker(clock(), 1h, Ticker::First::after_period);
  EXPECT_EQ(ticker.next(), start + 1h);
  EXPECT_FALSE(ticker.ready());
  clock().advance(1h - 1ns);
  EXPECT_FALSE(ticker.ready());
  clock().advance(1ns);
  ASSERT_TRUE(ticker.ready());
  EXPECT_EQ(ticker.take(), start + 1h);
  EXPECT_FALSE(ticker.ready());
}

// ---- limits ---------------------------------------------------------------------------------------------

// An operation that never finishes by itself and reports that it ended (cancelled) through `ended`.
asio::awaitable<int> never(bool& ended) {
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  auto [tx, rx] = make_channel<int>();
  auto v = co_await rx.async_recv();
  co_return v.value_or(-1);
}

asio::awaitable<int> seven() { co_return 7; }
asio::awaitable<int> fails() {
  throw std::runtime_error("broken");
  co_return 0;
}

TEST_F(Timing, AnOperationThatFinishesInTimeGivesItsValueAndLeavesNoSleeper) {
  auto body = [](TaskClock& c) -> asio::awaitable<std::optional<int>> {
    co_return co_await with_time_limit(c, 1h, seven());
  };
  EXPECT_EQ(start_on_strand(body(clock())).get(), 7);
  auto done = [](TaskClock& c) -> asio::awaitable<bool> {
    auto op = []() -> asio::awaitable<void> { co_return; };
    co_return co_await with_time_limit(c, 1h, op());
  };
  EXPECT_TRUE(start_on_strand(done(clock())).get());
  EXPECT_TRUE(clock().sleepers().empty());  // the limit's sleep was cancelled and has ended
}

TEST_F(Timing, WhenTheLimitPassesFirstTheOperationIsCancelledAndNothingIsGiven) {
  bool ended = false;
  // Not on a strand: the limit makes one for the race.
  auto by_duration = [&]() -> asio::awaitable<std::optional<int>> {
    auto answer = co_await with_time_limit(clock(), 1h, never(ended));
    EXPECT_TRUE(ended);  // the loser has ended before the limit answers
    co_return answer;
  };
  auto fut = asio::co_spawn(rt().executor(), by_duration(), asio::use_future);
  ASSERT_TRUE(asleep(1));
  EXPECT_EQ(clock().advance(1h - 1ms), 0u);
  EXPECT_EQ(clock().advance(1ms), 1u);
  EXPECT_EQ(fut.get(), std::nullopt);

  bool ended_too = false;
  auto past = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_deadline(clock(), clock().monotonic() - 1s, never(ended_too));
  };
  EXPECT_EQ(start_on_strand(past()).get(), std::nullopt);
  EXPECT_TRUE(ended_too);

  // By instant: the deadline is an instant of the clock, not a duration from when the race began.
  bool ended_third = false;
  const auto at = clock().monotonic() + 2h;
  clock().advance(90min);
  auto by_instant = [&]() -> asio::awaitable<bool> {
    auto op = [](bool& e) -> asio::awaitable<void> { co_await never(e); };
    co_return co_await with_deadline(clock(), at, op(ended_third));
  };
  auto instant = start_on_strand(by_instant());
  ASSERT_TRUE(asleep(1));
  EXPECT_EQ(clock().sleepers()[0].remaining, 30min);
  EXPECT_EQ(clock().advance(30min), 1u);
  EXPECT_FALSE(instant.get());
  EXPECT_TRUE(ended_third);
}

TEST_F(Timing, AFailureOfTheOperationReachesTheCaller) {
  auto body = [](TaskClock& c) -> asio::awaitable<std::optional<int>> {
    co_return co_await with_time_limit(c, 1h, fails());
  };
  EXPECT_THROW(start_on_strand(body(clock())).get(), std::runtime_error);
  EXPECT_TRUE(clock().sleepers().empty());
}

TEST_F(Timing, ACancelledCallerEndsCancelledRatherThanTimedOut) {
  bool ended = false;
  std::promise<std::string> outcome;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      auto answer = co_await with_time_limit(clock(), 1h, never(ended));
      outcome.set_value(answer ? "value" : "timed out");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    }
  };
  auto handle = rt().spawn_cancellable(body());
  ASSERT_TRUE(asleep(1));  // the race has begun
  handle.cancel();
  EXPECT_EQ(outcome.get_future().get(), "cancelled");
  EXPECT_TRUE(ended);
  EXPECT_TRUE(clock().sleepers().empty());
}

// ---- a task with a result -------------------------------------------------------------------------------

enum class Ending { value, throws, cancelled, too_slow };

class TaskResultCase : public testing::TestWithParam<Ending>, protected testing_clock::ClockedRuntime {
 protected:
  TaskResultCase() : ClockedRuntime(3) {}
};

TEST_P(TaskResultCase, GivesTheValueOnlyWhenTheTaskFinishedInTime) {
  auto [tx, rx] = make_channel<int>();  // the task's input; it finishes when a value comes
  auto task = [](Receiver<int> in, bool fail) -> asio::awaitable<std::string> {
    auto v = co_await in.async_recv();
    if (fail) throw std::runtime_error("task broke");
    co_return "got " + std::to_string(v.value_or(-1));
  };
  const Ending ending = GetParam();
  auto result = TaskResult<std::string>::spawn(rt(), task(std::move(rx), ending == Ending::throws), "test task");
  if (ending == Ending::cancelled) result.cancel();
  if (ending == Ending::value || ending == Ending::throws) tx.send(4);

  auto wait = [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await result.wait_for(1h); };
  auto fut = start_on_strand(wait());
  if (ending == Ending::too_slow) {
    // The limit counts on the runtime's clock.
    ASSERT_TRUE(asleep(1));
    EXPECT_EQ(clock().sleepers()[0].remaining, 1h);
    EXPECT_EQ(clock().advance(1h), 1u);
  }
  auto got = fut.get();
  if (ending == Ending::value) {
    EXPECT_EQ(got, "got 4");
  } else {
    EXPECT_EQ(got, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, TaskResultCase,
                         testing::Values(Ending::value, Ending::throws, Ending::cancelled, Ending::too_slow));

}  // namespace
}  // namespace brunq::base
