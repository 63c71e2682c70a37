// Meeting awareness's share of the shared state: the calls lock with what it guards and the clock of the
// awareness tasks.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "awareness/calls_state.h"
#include "awareness/clock.h"
#include "base/poisonable.h"

namespace brunq::awareness {

inline constexpr std::string_view kCallsTarget = "brunq_desktop_lib::calls";
inline constexpr std::string_view kCallsLockText = "calls lock";

struct AwarenessState {
  explicit AwarenessState(Clock c = Clock::system()) : clock(std::move(c)) {}
  const Clock clock;
  // The calls lock. Taken before the analytics lock and the preferences; never held across a window request
  // or a service request.
  base::Poisonable<CallsState> calls;
};

}  // namespace brunq::awareness
