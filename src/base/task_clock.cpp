#include "base/task_clock.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace brunq::base {

namespace {

#ifdef BRUNQ_TEST_BUILD
std::atomic<TaskClock::rep> g_offset{0};
std::atomic<bool> g_test_clock{false};
// How long a timer sleeps at most while a test controls the clock.
constexpr TaskClock::duration kMovedSlice = std::chrono::milliseconds(2);
#endif

}  // namespace

TaskClock::time_point TaskClock::now() noexcept {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
#ifdef BRUNQ_TEST_BUILD
  since += duration(g_offset.load(std::memory_order_acquire));
#endif
  return time_point(since);
}

TaskClock::duration TaskClockWaitTraits::to_wait_duration(const TaskClock::duration& d) {
#ifdef BRUNQ_TEST_BUILD
  if (g_test_clock.load(std::memory_order_acquire)) return std::min(d, kMovedSlice);
#endif
  return d;
}

TaskClock::duration TaskClockWaitTraits::to_wait_duration(const TaskClock::time_point& t) {
  const auto now = TaskClock::now();
  if (t <= now) return TaskClock::duration::zero();
  // t - now overflows only when now lies before the epoch; saturate as asio's own traits do.
  const auto to = t.time_since_epoch().count();
  const auto from = now.time_since_epoch().count();
  if (from < 0 && to > std::numeric_limits<TaskClock::rep>::max() + from)
    return to_wait_duration(TaskClock::duration::max());
  return to_wait_duration(t - now);
}

#ifdef BRUNQ_TEST_BUILD
void use_test_task_clock() { g_test_clock.store(true, std::memory_order_release); }

void advance_task_clock(TaskClock::duration by) {
  use_test_task_clock();
  if (by <= TaskClock::duration::zero()) return;
  g_offset.fetch_add(by.count(), std::memory_order_acq_rel);
}
#endif

}  // namespace brunq::base
