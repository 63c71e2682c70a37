// The clock of meeting awareness, read through the runtime's task clock (base/task_clock.h): wall-clock
// seconds for the card and calendar times, a monotonic reading for fetch periods, and the sleep between passes.
// Unit tests may give their own functions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "base/task_clock.h"
#include "base/time.h"

namespace brunq::awareness {

struct Clock {
  std::function<base::SystemTime()> wall;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  // Reads and sleeps on `clock`, which it keeps alive.
  static Clock on(std::shared_ptr<base::TaskClock> clock);
  // On a real clock of its own.
  static Clock system();
};

// Seconds since 1970-01-01T00:00:00Z with the fraction; a time before 1970 reads as 0.
double wall_seconds(base::SystemTime t);

}  // namespace brunq::awareness
