#include "base/wake_signal.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "base/runtime.h"

namespace brunq::base {
namespace {

using namespace std::chrono_literals;

TEST(WakeSignal, RaisesBeforeAWaitCountAsOne) {
  Runtime rt(2, 1);
  WakeSignal signal;
  signal.raise();
  signal.raise();
  asio::co_spawn(rt.executor(), signal.wait(), asio::use_future).get();  // returns at once

  auto second = asio::co_spawn(rt.executor(), signal.wait(), asio::use_future);
  EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
  signal.raise();
  second.get();
}

TEST(WakeSignal, ARaiseWakesOneWaiter) {
  Runtime rt(2, 1);
  WakeSignal signal;
  auto first = asio::co_spawn(rt.executor(), signal.wait(), asio::use_future);
  auto second = asio::co_spawn(rt.executor(), signal.wait(), asio::use_future);
  EXPECT_EQ(first.wait_for(30ms), std::future_status::timeout);
  signal.raise();
  signal.raise();
  first.get();
  second.get();
  // Both raises went to waiters: nothing is left over for the next wait.
  auto third = asio::co_spawn(rt.executor(), signal.wait(), asio::use_future);
  EXPECT_EQ(third.wait_for(30ms), std::future_status::timeout);
  signal.raise();
  third.get();
}

}  // namespace
}  // namespace brunq::base
