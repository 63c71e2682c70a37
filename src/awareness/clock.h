// The clock of meeting awareness: wall-clock seconds for the card and calendar times, a monotonic reading for
// fetch periods, and the sleep between passes. Tests give their own; the program uses the system's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "base/time.h"

namespace brunq::awareness {

struct Clock {
  std::function<base::SystemTime()> wall;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep;

  // The system clock, the steady clock and an Asio timer on the calling coroutine's executor.
  static Clock system();
};

// Seconds since 1970-01-01T00:00:00Z with the fraction; a time before 1970 reads as 0.
double wall_seconds(base::SystemTime t);

}  // namespace brunq::awareness
