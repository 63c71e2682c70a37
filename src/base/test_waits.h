// The fixed waits of background tasks (start-up delays, the heartbeat, periods): test builds shorten them when
// BRUNQ_TEST_WAITS is "1", so a run on the real clock gets through them quickly. Production never reads it.
#pragma once

#include <chrono>

namespace brunq::base {

// Whether this run shortens its fixed waits (read once; always false outside test builds).
bool short_waits();

// `normal`, or `shortened` when this run shortens its fixed waits.
inline std::chrono::seconds fixed_wait(std::chrono::seconds normal, std::chrono::seconds shortened) {
  return short_waits() ? shortened : normal;
}

}  // namespace brunq::base
