// A periodic tick on the task clock. Ticks come at start + k × period: a tick missed while the owner was busy
// is due at once, one after another, and the phase never moves to "now".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "base/task_clock.h"

namespace brunq::base {

class Ticker {
 public:
  enum class First { at_once, after_period };

  // Starts now. A period below one nanosecond counts as one.
  Ticker(TaskClock::duration period, First first);

  // When the next tick is due.
  TaskClock::time_point next() const { return next_; }
  TaskClock::duration period() const { return period_; }
  bool ready() const { return TaskClock::now() >= next_; }

  // Waits until the next tick is due, taking nothing.
  asio::awaitable<void> wait_ready() const;
  // Takes the due tick: answers its instant and moves next() on by one period. Only when ready().
  TaskClock::time_point take();
  // Waits for the next tick and takes it.
  asio::awaitable<TaskClock::time_point> tick();

 private:
  TaskClock::duration period_;
  TaskClock::time_point next_;
};

// An instant to wake at, or none. Select (base/select.h) waits for it while it is set.
class Alarm {
 public:
  void set(TaskClock::time_point at) { at_ = at; }
  void set_after(TaskClock::duration d) { at_ = TaskClock::now() + d; }
  void clear() { at_.reset(); }
  bool is_set() const { return at_.has_value(); }
  std::optional<TaskClock::time_point> at() const { return at_; }
  // Set and due.
  bool ready() const { return at_ && TaskClock::now() >= *at_; }
  // Waits until the instant; only while set.
  asio::awaitable<void> wait_ready() const;

 private:
  std::optional<TaskClock::time_point> at_;
};

}  // namespace brunq::base
