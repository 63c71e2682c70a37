/*
 * Turns an answer string into changes made under the calls lock and a list of steps for the
 * caller, without touching a window itself. What the card offered is read before the branches
 * change anything, and the lock is released on return.
 */
#include "awareness/prompt_answer.h"

#include "analytics/analytics.h"

namespace brunq::awareness {

namespace {

// "not_now": the current call is remembered so it is not offered again.
void remember_current_call(CallsState& calls, double now) {
  // Emptying current_call means a second answer records nothing; a key already in seen_calls gets
  // the newer time.
  if (auto call = std::exchange(calls.current_call, std::nullopt)) calls.seen_calls[call->key] = now;
}

}  // namespace

std::expected<AnswerSteps, std::string> answer_prompt(AwarenessState& state, analytics::AnalyticsState& analytics,
                                                      std::string_view answer,
                                                      const std::optional<std::string>& user_id,
                                                      const store::PreferencesEffects& preferences) {
  auto guard = state.calls.lock();
  if (!guard) return std::unexpected(std::string(kCallsLockText));
  CallsState& calls = **guard;

  const bool declines = answer == "not_now" || answer == "turn_off" || answer == "transcribe";
  if (declines && calls.offered_call_app)
    analytics::capture_event(analytics, "meeting_prompt_answered",
                             {{"call_app", *calls.offered_call_app}, {"answer", std::string(answer)}});

  std::optional<std::string> title;
  // A title comes only from a reminder card, so "record" on an offer starts with null.
  if (calls.current_card)
    if (const auto* reminder = std::get_if<ReminderCard>(&*calls.current_card)) title = reminder->title;

  AnswerSteps steps;
  const double now = wall_seconds(state.clock.wall());
  if (answer == "keep" || answer == "stop") {
    calls.countdown_done = true;
    steps.hide = true;
    steps.end_meeting = answer == "stop";
  } else if (answer == "dismiss") {
    steps.hide = true;
  } else if (declines) {
    remember_current_call(calls, now);
    if (answer == "turn_off" && calls.offered_platform)
      store::ignore_call_app(user_id, *calls.offered_platform, preferences);
    steps.hide = true;
    if (answer == "transcribe") {
      // This is a present JSON null, not an empty optional: the start event is still due, just
      // without a title.
      steps.start_payload = nullptr;
      steps.show_panel = true;
    }
  } else if (answer == "record") {
    steps.hide = true;
    steps.show_main = true;
    steps.start_payload = title ? nlohmann::json{{"title", *title}} : nlohmann::json(nullptr);
  }
  return steps;
}

}  // namespace brunq::awareness
