#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "base/runtime.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

// The waits start on one strand; settled() returns once every wait started before it has run up to its park, so
// a wait not yet ended is one that waits for a raise.
class WakeSignalTest : public ::testing::Test {
 protected:
  std::future<void> wait() { return asio::co_spawn(strand_, signal.wait(), asio::use_future); }
  void settle() {
    asio::co_spawn(strand_, []() -> asio::awaitable<void> { co_return; }(), asio::use_future).get();
  }
  static bool waiting(std::future<void>& f) { return f.wait_for(0ms) == std::future_status::timeout; }

  WakeSignal signal;  // outlives the runtime, which drops a wait still parked on it
  Runtime rt{2, 1};
  asio::strand<asio::any_io_executor> strand_ = asio::make_strand(rt.executor());
};

TEST_F(WakeSignalTest, RaisesBeforeAWaitCountAsOne) {
  signal.raise();
  signal.raise();
  wait().get();  // returns at once

  auto second = wait();
  settle();
  EXPECT_TRUE(waiting(second));
  signal.raise();
  second.get();
}

TEST_F(WakeSignalTest, ARaiseWakesOneWaiter) {
  auto first = wait();
  auto second = wait();
  settle();
  EXPECT_TRUE(waiting(first));
  EXPECT_TRUE(waiting(second));
  signal.raise();
  signal.raise();
  first.get();
  second.get();
  // Both raises went to waiters: nothing is left over for the next wait.
  auto third = wait();
  settle();
  EXPECT_TRUE(waiting(third));
  signal.raise();
  third.get();
}

}  // namespace
}  // namespace brunq::base
