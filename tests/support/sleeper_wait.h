// Waiting for a task to go to sleep on the test's manual clock.
#pragma once

#include <chrono>

#include "base/task_clock.h"
#include "support/headless.h"

namespace brunq::test {

// Waits (in real time, without moving the clock) until one task sleeps on `clock`, with `left` to go.
inline bool asleep_for(base::ManualClock& clock, std::chrono::seconds left) {
  return Headless::eventually([&] {
    auto s = clock.sleepers();
    return s.size() == 1 && s[0].remaining == left;
  });
}

}  // namespace brunq::test
