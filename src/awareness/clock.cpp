/*
 * Wraps one task clock in three lambdas that each hold a shared_ptr to it, so every copy of the
 * Clock reads the same time source and keeps it alive.
 */
#include "awareness/clock.h"

namespace brunq::awareness {

Clock Clock::on(std::shared_ptr<base::TaskClock> clock) {
  return Clock{.wall = [clock] { return clock->now(); },
               .monotonic = [clock] { return clock->monotonic(); },
               .sleep = [clock](std::chrono::steady_clock::duration d) { return clock->sleep(d); }};
}

Clock Clock::system() { return on(std::make_shared<base::RealClock>()); }

double wall_seconds(base::SystemTime t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0.0;
  return std::chrono::duration<double>(since).count();
}

}  // namespace brunq::awareness
