#include "base/ticker.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brunq::base {

namespace {

asio::awaitable<void> sleep_until(TaskClock::time_point at) {
  TaskTimer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Ticker::Ticker(TaskClock::duration period, First first)
    : period_(std::max(period, TaskClock::duration(1))), next_(TaskClock::now()) {
  if (first == First::after_period) next_ += period_;
}

asio::awaitable<void> Ticker::wait_ready() const {
  if (!ready()) co_await sleep_until(next_);
}

TaskClock::time_point Ticker::take() {
  const auto due = next_;
  next_ += period_;
  return due;
}

asio::awaitable<TaskClock::time_point> Ticker::tick() {
  co_await wait_ready();
  co_return take();
}

asio::awaitable<void> Alarm::wait_ready() const {
  if (at_ && !ready()) co_await sleep_until(*at_);
}

}  // namespace brunq::base
