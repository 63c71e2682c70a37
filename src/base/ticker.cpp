#include "base/ticker.h"

#include <algorithm>

namespace brunq::base {

// The period is raised to at least one tick of the clock because a zero period would never move
// next_ forward.
Ticker::Ticker(TaskClock& clock, TaskClock::Duration period, First first)
    : clock_(&clock), period_(std::max(period, TaskClock::Duration(1))), next_(clock.monotonic()) {
  if (first == First::after_period) next_ += period_;
}

asio::awaitable<void> Ticker::wait_ready() const { co_await sleep_until_monotonic(*clock_, next_); }

TaskClock::Monotonic Ticker::take() {
  // With a 5 s period first due at 5, an owner back at 12 takes 5 and 10 at once, then waits for
  // 15.
  const auto due = next_;
  next_ += period_;
  return due;
}

asio::awaitable<TaskClock::Monotonic> Ticker::tick() {
  co_await wait_ready();
  co_return take();
}

}  // namespace brunq::base
