// The ticker, the limits and the task with a result, on the task clock.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/channel.h"
#include "base/limits.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "base/task_result.h"
#include "base/ticker.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

// Timers armed in these tests follow the test's moves of the task clock.
const bool kTestClock = (use_test_task_clock(), true);

template <typename T>
std::future<T> start_on_strand(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(rt.context()), std::move(task), asio::use_future);
}

template <typename T>
T advance_until_ready(std::future<T>& f, TaskClock::duration step) {
  while (f.wait_for(5ms) != std::future_status::ready) advance_task_clock(step);
  return f.get();
}

// ---- ticker ---------------------------------------------------------------------------------------------

TEST(Ticker, StalledForThreePeriodsItDeliversThreeTicksAtOnceAndKeepsItsPhase) {
  Runtime rt(2, 1);
  Ticker ticker(1h, Ticker::First::at_once);
  const auto origin = ticker.next();
  auto tick = [&]() -> asio::awaitable<TaskClock::time_point> { co_return co_await ticker.tick(); };
  EXPECT_EQ(start_on_strand(rt, tick()).get(), origin);  // the first tick at once

  advance_task_clock(3h + 30min);  // the owner was busy for three and a half periods
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(start_on_strand(rt, tick()).get(), origin + k * 1h);
  EXPECT_FALSE(ticker.ready());
  EXPECT_EQ(ticker.next(), origin + 4h);  // not re-based on the time the owner came back

  auto fourth = start_on_strand(rt, tick());
  EXPECT_EQ(advance_until_ready(fourth, 10min), origin + 4h);
}

TEST(Ticker, TheFirstTickCanWaitOnePeriod) {
  Ticker ticker(1h, Ticker::First::after_period);
  const auto start = ticker.next() - 1h;
  EXPECT_FALSE(ticker.ready());
  advance_task_clock(1h);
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

TEST(Limits, AnOperationThatFinishesInTimeGivesItsValue) {
  Runtime rt(2, 1);
  auto body = []() -> asio::awaitable<std::optional<int>> { co_return co_await with_time_limit(1h, seven()); };
  EXPECT_EQ(start_on_strand(rt, body()).get(), 7);
  auto done = []() -> asio::awaitable<bool> {
    auto op = []() -> asio::awaitable<void> { co_return; };
    co_return co_await with_time_limit(1h, op());
  };
  EXPECT_TRUE(start_on_strand(rt, done()).get());
}

TEST(Limits, WhenTheLimitPassesFirstTheOperationIsCancelledAndNothingIsGiven) {
  Runtime rt(3, 1);
  bool ended = false;
  // Not on a strand: the limit makes one for the race.
  auto by_duration = [&]() -> asio::awaitable<std::optional<int>> {
    auto answer = co_await with_time_limit(1h, never(ended));
    EXPECT_TRUE(ended);  // the loser has ended before the limit answers
    co_return answer;
  };
  auto fut = asio::co_spawn(rt.executor(), by_duration(), asio::use_future);
  EXPECT_EQ(advance_until_ready(fut, 10min), std::nullopt);

  bool ended_too = false;
  auto past = [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_deadline(TaskClock::now() - 1s, never(ended_too));
  };
  EXPECT_EQ(start_on_strand(rt, past()).get(), std::nullopt);
  EXPECT_TRUE(ended_too);
}

TEST(Limits, AFailureOfTheOperationReachesTheCaller) {
  Runtime rt(2, 1);
  auto body = []() -> asio::awaitable<std::optional<int>> { co_return co_await with_time_limit(1h, fails()); };
  EXPECT_THROW(start_on_strand(rt, body()).get(), std::runtime_error);
}

TEST(Limits, ACancelledCallerEndsCancelledRatherThanTimedOut) {
  Runtime rt(2, 1);
  bool ended = false;
  std::promise<void> waiting;
  std::promise<std::string> outcome;
  auto body = [&]() -> asio::awaitable<void> {
    try {
      waiting.set_value();
      auto answer = co_await with_time_limit(1h, never(ended));
      outcome.set_value(answer ? "value" : "timed out");
    } catch (const boost::system::system_error& e) {
      outcome.set_value(e.code() == asio::error::operation_aborted ? "cancelled" : e.what());
    }
  };
  auto handle = rt.spawn_cancellable(body());
  waiting.get_future().wait();
  handle.cancel();
  EXPECT_EQ(outcome.get_future().get(), "cancelled");
  EXPECT_TRUE(ended);
}

// ---- a task with a result -------------------------------------------------------------------------------

enum class Ending { value, throws, cancelled, too_slow };

class TaskResultCase : public testing::TestWithParam<Ending> {};

TEST_P(TaskResultCase, GivesTheValueOnlyWhenTheTaskFinishedInTime) {
  Runtime rt(3, 1);
  auto [tx, rx] = make_channel<int>();  // the task's input; it finishes when a value comes
  auto task = [](Receiver<int> in, bool fail) -> asio::awaitable<std::string> {
    auto v = co_await in.async_recv();
    if (fail) throw std::runtime_error("task broke");
    co_return "got " + std::to_string(v.value_or(-1));
  };
  const Ending ending = GetParam();
  auto result = TaskResult<std::string>::spawn(rt, task(std::move(rx), ending == Ending::throws), "test task");
  if (ending == Ending::cancelled) result.cancel();
  if (ending == Ending::value || ending == Ending::throws) tx.send(4);

  auto wait = [&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await result.wait_for(1h); };
  auto fut = start_on_strand(rt, wait());
  auto got = ending == Ending::too_slow ? advance_until_ready(fut, 10min) : fut.get();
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
