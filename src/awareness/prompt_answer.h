// The user's answer to the prompt card: what changes under the calls lock, and what the caller does with the
// windows and the pages once the lock is released.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "awareness/awareness_state.h"
#include "store/preferences_change.h"

namespace brunq::analytics {
struct AnalyticsState;
}

namespace brunq::awareness {

// The steps after the lock, in this order: hide the card, show the main window, emit "brunq://end-meeting",
// emit "brunq://start-meeting" with `start_payload`, show the live panel.
struct AnswerSteps {
  bool hide = false;
  bool show_main = false;
  bool end_meeting = false;
  std::optional<nlohmann::json> start_payload;
  bool show_panel = false;
};

// Applies `answer` to the calls state (exact, case-sensitive; an unknown answer changes nothing and has no
// steps). "turn_off" adds the offered platform to `user_id`'s ignored call apps through `preferences`.
// Fails with "calls lock" when that lock is broken, changing nothing.
std::expected<AnswerSteps, std::string> answer_prompt(AwarenessState& state, analytics::AnalyticsState& analytics,
                                                      std::string_view answer,
                                                      const std::optional<std::string>& user_id,
                                                      const store::PreferencesEffects& preferences);

}  // namespace brunq::awareness
