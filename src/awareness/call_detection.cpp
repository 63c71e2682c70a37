/*
 * Decides, from one pass's view of the microphone, which call to offer notes for and what the
 * prompt card does next. decide_pass picks a candidate, updates the seen calls and current_call,
 * and lets follow_recorded_call time the release of a recorded call. decide_card comes last
 * because it reads what those steps wrote to CallsState. That state is the only memory between
 * passes, so the caller has to hand in the same one each time. The current time comes in as
 * input.now and is not read here.
 */
#include "awareness/call_detection.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace brunq::awareness {

namespace {

using native::MeetingApp;

// One row of the table below, which is indexed by the enum's numeric value: a row out of order
// would give an app another one's names.
struct AppNames {
  std::optional<std::string_view> platform;
  std::string_view service;
  std::string_view native_app;
  std::string_view browser_app;
};

// By MeetingApp's value: zoom, teams, meet, webex, slack, discord, facetime, other.
constexpr std::array<AppNames, 8> kNames = {{
    {"zoom", "Zoom", "zoom_app", "zoom_web"},
    {"teams", "Microsoft Teams", "teams_app", "teams_web"},
    {"google_meet", "Google Meet", "google_meet", "google_meet"},
    {"webex", "Webex", "webex_app", "webex_web"},
    {"slack", "Slack", "slack_app", "slack_web"},
    {"discord", "Discord", "discord_app", "discord_web"},
    {std::nullopt, "FaceTime", "facetime", "facetime"},
    {std::nullopt, "", "other", "other"},
}};

const AppNames& names_of(MeetingApp app) {
  const auto i = static_cast<std::size_t>(app);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

bool is_page_key(std::string_view key) { return key.starts_with(kPageKeyPrefix); }

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The recorded call's executables hold the microphone when any of them is among `executables`.
bool recorded_call_present(const std::vector<std::string>& recorded, std::span<const std::string> executables) {
  return std::any_of(recorded.begin(), recorded.end(),
                     [&](const std::string& e) { return contains(executables, e); });
}

// Follows the recorded call of a meeting recording; answers whether it has let go of the microphone for long
// enough to count down.
bool follow_recorded_call(CallsState& state, const PassInput& input, const std::optional<CallCandidate>& candidate) {
  // Any pass without a meeting recording, a voice note included, forgets the recorded call, so the
  // next meeting starts afresh.
  if (!input.meeting_recording) {
    state.release_started_at.reset();
    state.recorded_executables.reset();
    state.recorded_call_seen = false;
    state.countdown_done = false;
    state.recorded_call_app.reset();
    return false;
  }
  if (candidate) {
    // Fixed by the first candidate of the recording; later ones don't change it. A browser call's
    // key is a page key and no executable, so the known browser executables stand in for it.
    if (!state.recorded_executables) {
      std::vector<std::string> list;
      if (candidate->in_browser) {
        for (std::string_view b : native::browser_executables()) list.emplace_back(b);
      } else {
        list.push_back(candidate->key);
      }
      state.recorded_executables = std::move(list);
    }
    if (!state.recorded_call_app) state.recorded_call_app = std::string(call_app_name(candidate->app, candidate->in_browser));
  }
  if (!state.recorded_executables) return false;
  if (recorded_call_present(*state.recorded_executables, input.executables)) {
    state.recorded_call_seen = true;
    state.release_started_at.reset();
    return false;
  }
  // A call not yet seen on the microphone can't be released, and countdown_done keeps one
  // recording from counting down twice.
  if (!state.recorded_call_seen || state.countdown_done) return false;
  if (!state.release_started_at) state.release_started_at = input.now;
  // With the first absent pass at 100.0, a pass at 100.5 gives false and one at 101.0 gives true.
  // A return to the microphone in between clears the start.
  return input.now - *state.release_started_at >= kReleaseSeconds && input.stop_when_call_ends;
}

CardUpdate new_offer(CallsState& state, const PassInput& input, PassOutcome& out) {
  const CallCandidate& call = *state.current_call;
  out.log_lines.push_back(fmt::format("calls: offering to take notes: {}", call.service));
  state.card_state = CardOffer{call.key, input.now + kOfferSeconds};
  state.offered_call_app = std::string(call_app_name(call.app, call.in_browser));
  if (auto platform = platform_name(call.app))
    state.offered_platform = std::string(*platform);
  else
    state.offered_platform.reset();
  return ShowCard{OfferCard{call.service, kOfferSeconds}};
}

// The card update; the first rule that matches wins.
CardUpdate decide_card(CallsState& state, const PassInput& input, bool released, PassOutcome& out) {
  if (input.recording && released) {
    if (const auto* ended = std::get_if<CardEnded>(&state.card_state)) {
      // A countdown started at 101 has its deadline at 121: earlier passes keep the card, and the
      // first one at or after 121 ends the meeting.
      if (input.now < ended->deadline) return KeepCard{};
      out.log_lines.emplace_back("calls: the call ended and the countdown ran out \xE2\x80\x94 stopping");
      state.countdown_done = true;
      return EndMeeting{};
    }
    out.log_lines.emplace_back("calls: the recorded call let go of the microphone \xE2\x80\x94 counting down");
    state.card_state = CardEnded{input.now + kCountdownSeconds};
    return ShowCard{EndedCard{kCountdownSeconds}};
  }
  // A meeting recording has no current call, so when the recorded call takes the microphone back
  // during the countdown, this branch hides the card.
  if (!state.current_call) {
    if (std::holds_alternative<CardIdle>(state.card_state)) return KeepCard{};
    return HideCard{};
  }
  // decide_pass clears current_call while a meeting records, so from here on recording means a
  // voice note.
  const bool blocked = input.recording || !input.signed_in;
  if (const auto* offer = std::get_if<CardOffer>(&state.card_state)) {
    if (blocked) return HideCard{};
    if (offer->key != state.current_call->key) return new_offer(state, input, out);
    if (input.now < offer->expires_at) return KeepCard{};
    // An offer left to run out counts as seen, so the next pass doesn't offer the same call again.
    // offer points into card_state, so its key survives the reset of current_call.
    state.current_call.reset();
    state.seen_calls[offer->key] = input.now;
    return HideCard{};
  }
  if (blocked) {
    if (std::holds_alternative<CardIdle>(state.card_state)) return KeepCard{};
    return HideCard{};
  }
  return new_offer(state, input, out);
}

}  // namespace

std::optional<std::string_view> platform_name(MeetingApp app) { return names_of(app).platform; }
std::string_view service_name(MeetingApp app) { return names_of(app).service; }
std::string_view call_app_name(MeetingApp app, bool in_browser) {
  return in_browser ? names_of(app).browser_app : names_of(app).native_app;
}

std::string call_key(const native::DetectedCall& call) {
  if (!call.in_browser) return call.executable;
  // Calls of one service without a code in the title share a key, such as "page:Google Meet", and
  // so count as one seen call.
  std::optional<std::string_view> code;
  if (call.window_title) code = native::meeting_code_in(*call.window_title);
  return fmt::format("{}{}", kPageKeyPrefix, code ? *code : service_name(call.app));
}

std::optional<CallCandidate> choose_candidate(std::span<const native::DetectedCall> calls) {
  const native::DetectedCall* chosen = nullptr;
  for (const auto& call : calls) {
    if (call.app == MeetingApp::Other) continue;
    if (!call.in_browser) {
      chosen = &call;
      break;
    }
    if (!chosen) chosen = &call;
  }
  if (!chosen) return std::nullopt;
  return CallCandidate{call_key(*chosen), std::string(service_name(chosen->app)), chosen->in_browser, chosen->app};
}

void prune_seen_calls(std::map<std::string, double>& seen, double now, std::span<const std::string> executables) {
  std::erase_if(seen, [&](const auto& entry) {
    const auto& [key, last_seen] = entry;
    // A page last seen at 1000 stays at 1599 and goes at 1600. A native key goes as soon as its
    // executable leaves the microphone, so a later call there is offered again.
    if (is_page_key(key)) return now - last_seen >= kSeenPageSeconds;
    return !contains(executables, key);
  });
}

std::vector<native::DetectedCall> without_ignored(std::vector<native::DetectedCall> calls,
                                                  std::span<const std::string> ignored) {
  std::erase_if(calls, [&](const native::DetectedCall& call) {
    auto platform = platform_name(call.app);
    return platform && contains(ignored, *platform);
  });
  return calls;
}

PassOutcome decide_pass(CallsState& state, const PassInput& input) {
  PassOutcome out;
  std::optional<CallCandidate> candidate;
  // Ignored apps matter only for offers. While something records they stay in, so the recorded
  // call can be followed even if its app is ignored.
  if (input.recording)
    candidate = choose_candidate(input.calls);
  else
    candidate = choose_candidate(without_ignored(input.calls, input.ignored_call_apps));

  if (!candidate) {
    prune_seen_calls(state.seen_calls, input.now, input.executables);
    state.current_call.reset();
  } else if (input.meeting_recording) {
    // Marked as seen so that this call isn't offered once the recording stops.
    state.seen_calls[candidate->key] = input.now;
    prune_seen_calls(state.seen_calls, input.now, input.executables);
    state.current_call.reset();
  } else {
    // Refreshed before the pruning, so a page call lasting over 600 s stays seen while it is the
    // candidate.
    if (auto it = state.seen_calls.find(candidate->key); it != state.seen_calls.end()) it->second = input.now;
    prune_seen_calls(state.seen_calls, input.now, input.executables);
    if (state.seen_calls.contains(candidate->key))
      state.current_call.reset();
    else
      state.current_call = candidate;
  }

  const bool released = follow_recorded_call(state, input, candidate);
  out.update = decide_card(state, input, released, out);
  return out;
}

}  // namespace brunq::awareness
