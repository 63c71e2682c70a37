// Channels whose ends go while the runtime that ran their waiting tasks is torn down, and batches sent whole.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

// Owns a sender and waits to send on a full channel.
asio::awaitable<void> send_when_room(Sender<int> tx) { co_await tx.async_send(2); }

// Owns the receiver and waits on a timer that never fires while the context runs.
asio::awaitable<void> hold_receiver([[maybe_unused]] Receiver<int> rx) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Channel, EndsDroppedWhileTheContextIsDestroyedDoNotLockUp) {
  // On a thread of its own, left behind if it locks up, so that the failure is reported instead of hanging.
  auto done = std::make_shared<std::promise<void>>();
  auto torn_down = done->get_future();
  std::thread([done] {
    auto io = std::make_unique<asio::io_context>();
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_EQ(tx.try_send(1), Sender<int>::TrySend::sent);
    asio::co_spawn(asio::make_strand(*io), send_when_room(tx), asio::detached);
    asio::co_spawn(*io, hold_receiver(std::move(rx)), asio::detached);
    tx.reset();
    io->poll();  // both wait now: one for room, one on its timer
    // Destroying the context destroys the timer's waiter; its receiver closes and wakes the sender, whose
    // completion cannot run any more and is destroyed with its frame, which drops the last sender.
    io.reset();
    done->set_value();
  }).detach();
  ASSERT_EQ(torn_down.wait_for(20s), std::future_status::ready) << "the teardown locked up";
}

// A batch sent whole: every value arrives once and in order, whatever the batch and the room.
TEST(Channel, BatchesArriveOnceAndInOrderWhateverTheRoom) {
  struct Case {
    std::size_t capacity;  // 0: unbounded
    std::size_t batch;
  };
  for (const Case c : {Case{0, 1}, Case{0, 7}, Case{3, 2}, Case{3, 8}, Case{1, 5}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", batch " << c.batch);
    constexpr int kValues = 200;
    auto [tx, rx] = make_channel<int>(c.capacity);
    std::thread sender([tx = std::move(tx), batch = c.batch]() mutable {
      std::vector<int> values;
      for (int v = 0; v < kValues; ++v) {
        values.push_back(v);
        if (values.size() == batch || v + 1 == kValues) {
          EXPECT_TRUE(tx.send_all(std::exchange(values, {})));
        }
      }
    });
    std::vector<int> got;
    while (auto v = rx.recv()) got.push_back(*v);
    sender.join();
    std::vector<int> expected(kValues);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected);
  }
}

TEST(Channel, ABatchWaitingForRoomFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(2);
  std::promise<bool> sent;
  auto answer = sent.get_future();
  std::thread sender([tx = std::move(tx), &sent]() mutable { sent.set_value(tx.send_all({1, 2, 3, 4, 5})); });
  EXPECT_EQ(rx.recv(), 1);
  rx.close();
  sender.join();
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace brunq::base
