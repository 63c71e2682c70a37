// A periodic tick and an alarm on a task clock (base/task_clock.h), in its monotonic time. Ticks come at
// start + k × period: a tick missed while the owner was busy is due at once, one after another, and the phase
// never moves to "now".
//
//   base::Ticker ticker(runtime.clock(), std::chrono::seconds(5), base::Ticker::First::after_period);
//   for (;;) { co_await ticker.tick(); flush(); }
//
// The clock must outlive the ticker or alarm.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/task_clock.h"

namespace brunq::base {

class Ticker {
 public:
  enum class First { at_once, after_period };

  // Starts at the clock's monotonic now. A period below one nanosecond counts as one.
  Ticker(TaskClock& clock, TaskClock::Duration period, First first);

  TaskClock& clock() const { return *clock_; }
  // When the next tick is due.
  TaskClock::Monotonic next() const { return next_; }
  TaskClock::Duration period() const { return period_; }
  bool ready() const { return clock_->monotonic() >= next_; }

  // Waits until the next tick is due, taking nothing. A cancelled wait ends with operation_aborted.
  asio::awaitable<void> wait_ready() const;
  // Takes the due tick: answers its instant and moves next() on by one period. Only when ready().
  TaskClock::Monotonic take();
  // Waits for the next tick and takes it.
  asio::awaitable<TaskClock::Monotonic> tick();

 private:
  TaskClock* clock_;
  TaskClock::Duration period_;
  TaskClock::Monotonic next_;
};

// An instant of the clock's monotonic time to wake at, or none. Select (base/select.h) waits for it while it
// is set.
class Alarm {
 public:
  explicit Alarm(TaskClock& clock) : clock_(&clock) {}

  TaskClock& clock() const { return *clock_; }
  void set(TaskClock::Monotonic at) { at_ = at; }
  void set_after(TaskClock::Duration d) { at_ = clock_->monotonic() + d; }
  void clear() { at_.reset(); }
  bool is_set() const { return at_.has_value(); }
  std::optional<TaskClock::Monotonic> at() const { return at_; }
  // Set and due.
  bool ready() const { return at_ && clock_->monotonic() >= *at_; }

 private:
  TaskClock* clock_;
  std::optional<TaskClock::Monotonic> at_;
};

}  // namespace brunq::base
