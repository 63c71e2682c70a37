// The clock of the runtime's timers: the monotonic clock, which test builds can move forward.
//
// Tasks that measure or wait for time (tickers, limits, the recorder's elapsed time) read TaskClock and wait
// with TaskTimer, so a test moves their time with advance_task_clock() instead of sleeping. Production builds
// read the monotonic clock unchanged.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>

namespace brunq::base {

namespace asio = boost::asio;

struct TaskClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TaskClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

// A timer's wait is computed from TaskClock; under a test's control, waits are cut into short slices so that a
// moved clock wakes the sleepers that are now due.
struct TaskClockWaitTraits {
  static TaskClock::duration to_wait_duration(const TaskClock::duration& d);
  static TaskClock::duration to_wait_duration(const TaskClock::time_point& t);
};

using TaskTimer = asio::basic_waitable_timer<TaskClock, TaskClockWaitTraits>;

#ifdef BRUNQ_TEST_BUILD
// Test builds: puts the task clock under the test's control. Timers armed from then on sleep in short slices,
// so that they notice a move of the clock; a timer armed before sleeps its whole wait. Call it first.
void use_test_task_clock();
// Test builds: moves TaskClock forward by `by` (never back); timers armed under use_test_task_clock() that
// are now due wake.
void advance_task_clock(TaskClock::duration by);
#endif

}  // namespace brunq::base
