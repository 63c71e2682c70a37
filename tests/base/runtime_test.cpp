#include "base/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async_mutex.h"
#include "base/channel.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

template <typename T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Runtime rt(4, 1);
  AsyncMutex m;
  std::mutex order_mutex;
  std::vector<int> order;
  auto first = run_on(rt, [&]() -> asio::awaitable<AsyncMutex::Lock> { co_return co_await m.lock(); }());
  // One strand: each waiter starts after the one spawned before it has parked, so they arrive in spawn order.
  auto arrivals = asio::make_strand(rt.executor());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(
        arrivals,
        [&, i]() -> asio::awaitable<void> {
          auto l = co_await m.lock();
          std::lock_guard g(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
  }
  first.release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, ACancelledWaiterDoesNotTakeTheLock) {
  Runtime rt(2, 1);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.owns());
  std::promise<bool> aborted;
  // The closure must outlive the coroutine that refers to its captures.
  auto body = [&]() -> asio::awaitable<void> {
    try {
      auto l = co_await m.lock();
      aborted.set_value(false);
    } catch (const boost::system::system_error&) {
      aborted.set_value(true);
    }
  };
  auto handle = rt.spawn_cancellable(body());
  // The cancel goes to the task's strand after its start, which runs until the wait has parked.
  handle.cancel();
  EXPECT_TRUE(aborted.get_future().get());
  held.release();
  EXPECT_TRUE(m.try_lock().owns());
}

// A waiter cancelled between two others leaves the queue from its middle; the others keep their order.
TEST(AsyncMutex, AWaiterCancelledBetweenOthersLeavesTheRestInOrder) {
  Runtime rt(1, 1);  // one thread: the waiters park in the order they were spawned
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held.owns());
  std::vector<std::string> seen;  // touched on the runtime's one thread only
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    try {
      auto l = co_await m.lock();
      seen.push_back(name);
    } catch (const boost::system::system_error&) {
      seen.push_back(name + " cancelled");
    }
  };
  std::vector<TaskHandle> handles;
  for (const char* name : {"first", "middle", "last"}) handles.push_back(rt.spawn_cancellable(waiter(name)));
  // Runs after the three have parked.
  run_on(rt, []() -> asio::awaitable<void> { co_return; }());
  handles[1].cancel();
  run_on(rt, []() -> asio::awaitable<void> { co_return; }());
  held.release();
  run_on(rt, [&]() -> asio::awaitable<void> {
    auto l = co_await m.lock();  // after every waiter that was queued before it
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"middle cancelled", "first", "last"}));
}

TEST(Channel, ClosesAfterTheLastSenderIsGoneAndDrained) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 3; ++i) tx.send(i);
  });
  producer.join();
  tx2.send(3);
  tx2.reset();
  std::vector<int> got;
  while (auto v = rx.recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, ACopyOfAnEmptySenderIsEmpty) {
  Sender<int> empty;
  Sender<int> copy = empty;
  EXPECT_FALSE(copy);
  copy = empty;
  EXPECT_FALSE(copy);
}

TEST(Channel, BoundedSendWaitsForRoomAndFailsWhenReceiverGone) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(tx.try_send(1), Sender<int>::TrySend::sent);
  EXPECT_EQ(tx.try_send(2), Sender<int>::TrySend::full);
  // The send waits for room: it has not returned while the channel is still full.
  std::promise<void> sending;
  std::atomic<bool> returned = false;
  std::thread blocked([&] {
    sending.set_value();
    EXPECT_TRUE(tx.send(2));
    returned = true;
  });
  sending.get_future().wait();
  EXPECT_FALSE(returned);
  EXPECT_EQ(rx.recv(), 1);
  blocked.join();
  EXPECT_EQ(rx.recv(), 2);
  rx.close();
  EXPECT_FALSE(tx.send(3));
}

TEST(Channel, CoroutineReceiverSeesThreadSendsAndTheClose) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_channel<std::string>(2);
  auto fut = asio::co_spawn(
      rt.executor(),
      [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        while (auto v = co_await rx.async_recv()) got.push_back(*v);
        co_return got;
      },
      asio::use_future);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (auto s : {"a", "b", "c", "d"}) tx.send(s);
  });
  producer.join();
  EXPECT_EQ(fut.get(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A runtime torn down with one task waiting on a timer while holding a channel's sender, and another task
// waiting to receive from it: destroying the first wakes the second, whose handler is destroyed at once by the
// stopped runtime, and with it the receiver. That must not take the channel's lock a second time.
TEST(Channel, ATeardownThatDestroysBothEndsOfAChannelFinishes) {
  auto teardown = std::async(std::launch::async, [] {
    auto rt = std::make_unique<Runtime>(1, 1);
    // The timers' service comes before the tasks' strands, so it is shut down after them; the timer itself
    // goes at once (it must not outlive the runtime).
    { asio::steady_timer early(rt->context()); }
    auto [tx, rx] = make_channel<int>();
    std::promise<void> receiving;
    std::promise<void> sleeping;
    auto receiver = [](Receiver<int> rx, std::promise<void>& receiving) -> asio::awaitable<void> {
      receiving.set_value();
      co_await rx.async_recv();
    };
    auto sender = []([[maybe_unused]] Sender<int> held, std::promise<void>& sleeping) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      sleeping.set_value();
      co_await t.async_wait(asio::use_awaitable);
    };
    rt->spawn_cancellable(receiver(std::move(rx), receiving));
    receiving.get_future().wait();
    rt->spawn_cancellable(sender(std::move(tx), sleeping));
    sleeping.get_future().wait();
    rt.reset();
  });
  if (teardown.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime's teardown hangs";
    std::abort();  // the stuck thread cannot be joined
  }
}

// A task waiting on a channel whose both ends it holds is referenced only by that channel's parked wait: the
// runtime's end must still end it (and free what it holds).
TEST(Runtime, TheRuntimesEndEndsATaskParkedOnAChannelItHolds) {
  auto rt = std::make_unique<Runtime>(1, 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> parked;
  auto on_own_channel = [](std::shared_ptr<std::atomic<bool>> ended, std::promise<void>& parked)
      -> asio::awaitable<void> {
    struct Mark {
      std::shared_ptr<std::atomic<bool>> ended;
      ~Mark() { *ended = true; }
    } mark{std::move(ended)};
    auto [tx, rx] = make_channel<int>();
    parked.set_value();
    co_await rx.async_recv();
  };
  rt->spawn(on_own_channel(ended, parked));
  parked.get_future().wait();
  rt.reset();
  EXPECT_TRUE(ended->load());
}

TEST(Runtime, CancellingATaskEndsItsWait) {
  Runtime rt(2, 1);
  std::promise<void> ended;
  auto body = [&]() -> asio::awaitable<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } s{ended};
    co_await sleep_for(10s);
  };
  auto h = rt.spawn_cancellable(body());
  h.cancel();
  EXPECT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace brunq::base
