#include "base/select.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/task_clock.h"
#include "clocked_runtime.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::future<T> start_on_strand(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(rt.context()), std::move(task), asio::use_future);
}

TEST(Select, TwoAlwaysReadySourcesAreBothServedOverManyRounds) {
  Runtime rt(2, 1);
  constexpr int kRounds = 2000;
  auto [tx_a, rx_a] = make_channel<int>();
  auto [tx_b, rx_b] = make_channel<int>();
  for (int i = 0; i < kRounds; ++i) {
    tx_a.send(i);
    tx_b.send(i);
  }
  auto body = [](Receiver<int>& a, Receiver<int>& b) -> asio::awaitable<std::array<int, 2>> {
    Select select;
    std::array<int, 2> served{};
    for (int round = 0; round < kRounds; ++round) {
      auto which = co_await select.wait(a, b);
      auto& chosen = *which == 0 ? a : b;
      if (chosen.try_recv()) ++served[*which];
    }
    co_return served;
  };
  auto fut = start_on_strand(rt, body(rx_a, rx_b));
  auto served = fut.get();
  EXPECT_EQ(served[0] + served[1], kRounds);
  // A fair choice serves each about half the time; 30 % is far outside chance.
  EXPECT_GT(served[0], kRounds * 3 / 10);
  EXPECT_GT(served[1], kRounds * 3 / 10);
}

// On a strand and on the runtime's plain executor, whose four threads may each run a part of the wait.
TEST(Select, ProducersOnSeveralThreadsLoseAndDuplicateNothingWhileAnotherChannelCloses) {
  for (const bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "strand" : "plain executor");
    Runtime rt(4, 1);
    constexpr int kProducers = 3;
    constexpr int kEach = 4000;
    constexpr int kClosing = 500;
    auto [tx_busy, rx_busy] = make_channel<int>(8);  // bounded: producers wait for the select
    auto [tx_closing, rx_closing] = make_channel<int>();
    struct Seen {
      std::vector<int> busy;
      std::vector<int> closing;
      bool closing_reported = false;
    };
    auto body = [](Receiver<int>& busy, Receiver<int>& closing) -> asio::awaitable<Seen> {
      Select select;
      Seen seen;
      while (auto which = co_await select.wait(busy, closing)) {
        auto& rx = *which == 0 ? busy : closing;
        if (auto v = rx.try_recv()) {
          (*which == 0 ? seen.busy : seen.closing).push_back(*v);
        } else {
          if (*which == 1) seen.closing_reported = true;
          rx.close();
        }
      }
      co_return seen;
    };
    auto fut = on_strand ? start_on_strand(rt, body(rx_busy, rx_closing))
                         : asio::co_spawn(rt.executor(), body(rx_busy, rx_closing), asio::use_future);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([tx = tx_busy, p]() mutable {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
      });
    }
    tx_busy.reset();
    threads.emplace_back([tx = std::move(tx_closing)]() mutable {
      for (int i = 0; i < kClosing; ++i) tx.send(i);
    });
    for (auto& t : threads) t.join();
    Seen seen = fut.get();

    EXPECT_TRUE(seen.closing_reported);
    std::set<int> busy(seen.busy.begin(), seen.busy.end());
    EXPECT_EQ(seen.busy.size(), static_cast<std::size_t>(kProducers * kEach));
    EXPECT_EQ(busy.size(), seen.busy.size());  // no duplicate
    EXPECT_EQ(*busy.begin(), 0);
    EXPECT_EQ(*busy.rbegin(), kProducers * kEach - 1);
    std::vector<int> closing_expected(kClosing);
    for (int i = 0; i < kClosing; ++i) closing_expected[i] = i;
    EXPECT_EQ(seen.closing, closing_expected);  // one sender: in order, complete
  }
}

// A wait that one receiver wins leaves nothing parked on the other: a stream task that waits for every block
// of audio beside a channel that stays silent would otherwise pile up one waiter per block there.
TEST(Select, TheLosingReceiverKeepsNoWaiterOfAnEndedWait) {
  Runtime rt(2, 1);
  auto [tx_busy, rx_busy] = make_channel<int>();
  auto [tx_silent, rx_silent] = make_channel<int>();
  std::promise<void> parked;
  auto body = [&]() -> asio::awaitable<bool> {
    Select select;
    bool clean = true;
    for (int i = 0; i < 200; ++i) {
      if (i == 0) parked.set_value();
      auto which = co_await select.wait(rx_busy, rx_silent);
      clean = clean && which == 0u && rx_busy.try_recv() == i && !rx_silent.waited_on();
    }
    co_return clean;
  };
  auto fut = asio::co_spawn(rt.executor(), body(), asio::use_future);
  parked.get_future().wait();
  for (int i = 0; i < 200; ++i) {
    // Each send finds the task parked on both receivers or about to be.
    while (!rx_busy.waited_on() && i % 2 == 0) std::this_thread::yield();
    tx_busy.send(i);
  }
  EXPECT_TRUE(fut.get());
  EXPECT_FALSE(rx_silent.waited_on());
}

TEST(Select, TickersAndAlarmsTakePartAndOnlyActiveSourcesAreWaitedOn) {
  testing_clock::ClockedRuntime clocked;
  auto& clock = clocked.clock();
  auto [tx, rx] = make_channel<int>();
  Ticker ticker(clock, 1h, Ticker::First::after_period);
  Alarm alarm(clock);
  Select select;
  auto wait = [&]() -> asio::awaitable<std::optional<std::size_t>> { co_return co_await select.wait(rx, ticker, alarm); };

  alarm.set(clock.monotonic() - 1s);
  EXPECT_EQ(clocked.start_on_strand(wait()).get(), 2u);
  alarm.clear();

  tx.reset();  // closed: ready, and try_recv tells it has ended
  EXPECT_EQ(clocked.start_on_strand(wait()).get(), 0u);
  EXPECT_FALSE(rx.try_recv());
  rx.close();

  // An alarm half an hour away and the ticker an hour away: one sleep, to the alarm; then the ticker.
  alarm.set_after(30min);
  auto first = clocked.start_on_strand(wait());
  ASSERT_TRUE(clocked.asleep(1));
  EXPECT_EQ(clock.sleepers()[0].remaining, 30min);
  EXPECT_EQ(clock.advance(30min), 1u);
  EXPECT_EQ(first.get(), 2u);
  ASSERT_TRUE(clocked.asleep(0));  // the sleep ended with the wait it ended
  alarm.clear();

  auto fut = clocked.start_on_strand(wait());  // only the ticker is left, half an hour away
  ASSERT_TRUE(clocked.asleep(1));
  EXPECT_EQ(clock.advance(30min - 1ms), 0u);
  EXPECT_EQ(clock.advance(1ms), 1u);
  EXPECT_EQ(fut.get(), 1u);

  auto none = [&]() -> asio::awaitable<std::optional<std::size_t>> { co_return co_await select.wait(rx, alarm); };
  EXPECT_EQ(clocked.start_on_strand(none()).get(), std::nullopt);
}

// Polls `done` in real time, without moving any clock; false after a generous bound.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Whether one sleep is parked on `clock`, with `left` to go.
bool one_sleep(ManualClock& clock, TaskClock::Duration left) {
  return eventually([&] {
    auto s = clock.sleepers();
    return s.size() == 1 && s[0].remaining == left;
  });
}

// A task clock that counts the sleeps started on it.
class CountingClock final : public TaskClock {
 public:
  explicit CountingClock(ManualClock& clock) : clock_(clock) {}
  SystemTime now() override { return clock_.now(); }
  Monotonic monotonic() override { return clock_.monotonic(); }
  Duration boot_time() override { return clock_.boot_time(); }
  asio::awaitable<void> sleep(Duration d) override {
    ++sleeps;
    return clock_.sleep(d);
  }
  asio::awaitable<void> sleep_until(SystemTime t) override { return clock_.sleep_until(t); }
  std::atomic<int> sleeps{0};

 private:
  ManualClock& clock_;
};

// Items end waits while a ticker and an alarm wait too: one sleep, to the sooner of them, serves every wait
// until it ends or a sooner instant comes; a deadline moved later is slept to again; the select's end cancels
// its sleep.
TEST(Select, OneSleepServesTheTimedSourcesAcrossTheWaitsThatItemsEnd) {
  testing_clock::ClockedRuntime clocked;
  auto& manual = clocked.clock();
  CountingClock clock(manual);
  auto [tx, rx] = make_channel<int>();
  auto [stop_tx, stop_rx] = make_channel<int>();
  Ticker ticker(clock, 1h, Ticker::First::after_period);
  Alarm alarm(clock);
  alarm.set_after(30min);
  // What each wait chose, as the task saw it: the item's value, or -1 for the ticker and -2 for the alarm.
  auto [seen_tx, seen_rx] = make_channel<int>();
  auto body = [&]() -> asio::awaitable<void> {
    Select select;
    for (;;) {
      const auto which = co_await select.wait(rx, ticker, alarm, stop_rx);
      if (which == 0u) {
        seen_tx.send(*rx.try_recv());
      } else if (which == 1u) {
        ticker.take();
        seen_tx.send(-1);
      } else if (which == 2u) {
        alarm.clear();
        seen_tx.send(-2);
      } else {
        co_return;
      }
    }
  };
  auto done = clocked.start_on_strand(body());
  ASSERT_TRUE(one_sleep(manual, 30min));
  for (int i = 0; i < 50; ++i) {
    tx.send(i);
    ASSERT_EQ(seen_rx.recv_for(10s), i);
  }
  ASSERT_TRUE(one_sleep(manual, 30min));
  EXPECT_EQ(clock.sleeps, 1);

  // The alarm belongs to the task: the test sets it only while the task is parked, having read it.
  const auto parked = [&] { return eventually([&] { return rx.waited_on(); }); };

  // A sooner alarm: its own sleep, and the later one cancelled. The item's wait sets it off.
  ASSERT_TRUE(parked());
  alarm.set_after(10min);
  tx.send(50);
  ASSERT_EQ(seen_rx.recv_for(10s), 50);
  ASSERT_TRUE(one_sleep(manual, 10min));
  EXPECT_EQ(clock.sleeps, 2);
  manual.advance(10min);
  ASSERT_EQ(seen_rx.recv_for(10s), -2);

  // Only the ticker is left, 50 minutes away: one sleep to it, and it comes at its time, not before.
  ASSERT_TRUE(one_sleep(manual, 50min));
  EXPECT_EQ(manual.advance(50min - 1ms), 0u);
  EXPECT_FALSE(seen_rx.try_recv());
  EXPECT_EQ(manual.advance(1ms), 1u);
  ASSERT_EQ(seen_rx.recv_for(10s), -1);

  // An alarm set sooner and then later again before the wait: the later instant holds. The sleep already in
  // flight ends early and is slept on to the new instant.
  ASSERT_TRUE(one_sleep(manual, 1h));  // to the next tick
  ASSERT_TRUE(parked());
  alarm.set_after(20min);
  tx.send(51);
  ASSERT_EQ(seen_rx.recv_for(10s), 51);
  ASSERT_TRUE(one_sleep(manual, 20min));
  ASSERT_TRUE(parked());
  alarm.set_after(40min);
  tx.send(52);
  ASSERT_EQ(seen_rx.recv_for(10s), 52);
  EXPECT_EQ(manual.advance(20min), 1u);
  ASSERT_TRUE(one_sleep(manual, 20min));  // the task looked, found nothing due, and sleeps on
  EXPECT_FALSE(seen_rx.try_recv());
  EXPECT_EQ(manual.advance(20min), 1u);
  ASSERT_EQ(seen_rx.recv_for(10s), -2);

  // The select's end cancels its sleep: nothing of it is left on the clock.
  stop_tx.send(0);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(clocked.asleep(0));
}

// Items from another thread end waits while the task's next wait is still being set up on a runtime thread
// (the task is on no strand, so it resumes on either thread). The timed source must still end the task's
// current wait, and no wait may read its caller's frame after that frame has moved on.
TEST(Select, AnAlarmEndsTheCurrentWaitAfterItemsThatRacedTheWaitsSetUp) {
  testing_clock::ClockedRuntime clocked;
  auto& clock = clocked.clock();
  auto [tx, rx] = make_channel<int>();
  auto [silent_tx, silent_rx] = make_channel<int>();
  Alarm alarm(clock);
  alarm.set_after(1h);
  auto [seen_tx, seen_rx] = make_channel<int>();
  auto body = [&]() -> asio::awaitable<void> {
    Select select;
    for (;;) {
      const auto which = co_await select.wait(rx, silent_rx, alarm);
      if (which != 0u) break;
      seen_tx.send(*rx.try_recv());
    }
    seen_tx.send(-1);
  };
  auto done = asio::co_spawn(clocked.rt().executor(), body(), asio::use_future);
  constexpr int kItems = 2000;
  for (int i = 0; i < kItems; ++i) {
    while (!rx.waited_on() && i % 2 == 0) std::this_thread::yield();
    tx.send(i);
  }
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen_rx.recv_for(10s), i);
  ASSERT_TRUE(clocked.asleep(1));
  EXPECT_EQ(clock.advance(1h), 1u);
  EXPECT_EQ(seen_rx.recv_for(10s), -1);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Select, ACancelledWaitTakesNothingFromTheChannel) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<int>();
  std::promise<void> waiting, ended;
  auto body = [&]() -> asio::awaitable<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } s{ended};
    Select select;
    waiting.set_value();  // the cancel below runs on this task's strand, so after the wait has begun
    co_await select.wait(rx);
  };
  auto handle = rt.spawn_cancellable(body());
  waiting.get_future().wait();
  handle.cancel();
  ended.get_future().wait();
  tx.send(5);
  EXPECT_EQ(rx.try_recv(), 5);
}

// The waits that lose a select's race end quietly; the caller's own cancellation still ends its wait with
// operation_aborted, whether one receiver, two, or receivers and a ticker are waited on.
TEST(Select, ACancelledCallerGetsOperationAbortedWhateverItWaitsOn) {
  for (int sources = 1; sources <= 3; ++sources) {
    SCOPED_TRACE(sources);
    Runtime rt(2, 1);
    auto [tx1, rx1] = make_channel<int>();
    auto [tx2, rx2] = make_channel<int>();
    Ticker ticker(rt.clock(), std::chrono::hours(1), Ticker::First::after_period);
    std::promise<void> waiting;
    std::promise<std::string> outcome;
    auto body = [&]() -> asio::awaitable<void> {
      Select select;
      std::string result = "returned";
      waiting.set_value();  // the cancel below runs on this task's strand, so after the wait has begun
      try {
        if (sources == 1) co_await select.wait(rx1);
        if (sources == 2) co_await select.wait(rx1, rx2);
        if (sources == 3) co_await select.wait(rx1, rx2, ticker);
      } catch (const boost::system::system_error& e) {
        result = e.code() == asio::error::operation_aborted ? "aborted" : e.code().message();
      }
      outcome.set_value(result);
    };
    auto handle = rt.spawn_cancellable(body());
    waiting.get_future().wait();
    handle.cancel();
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), "aborted");
    tx1.send(1);
    tx2.send(2);
    EXPECT_EQ(rx1.try_recv(), 1);
    EXPECT_EQ(rx2.try_recv(), 2);
  }
}

}  // namespace
}  // namespace brunq::base
