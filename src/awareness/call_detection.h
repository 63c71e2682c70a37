// Call detection's decisions, without a runtime: the names of a call, its key across passes, the candidate of
// a pass, the calls not to offer again, the recorded call and its release, and the one card update of a pass.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awareness/calls_state.h"
#include "native/meeting_apps.h"

namespace brunq::awareness {

inline constexpr double kOfferSeconds = 45;
inline constexpr double kCountdownSeconds = 20;
inline constexpr double kReleaseSeconds = 1.0;
inline constexpr double kSeenPageSeconds = 600;
inline constexpr std::string_view kPageKeyPrefix = "page:";

// The name `ignored_call_apps` holds ("zoom", "google_meet"...); none for FaceTime and other.
std::optional<std::string_view> platform_name(native::MeetingApp app);
// The name the offer card shows ("Google Meet"); empty for other.
std::string_view service_name(native::MeetingApp app);
// The name the service and analytics are told ("zoom_app", "zoom_web", "google_meet"...).
std::string_view call_app_name(native::MeetingApp app, bool in_browser);

// A native app: its executable. A call in a browser: "page:" and the meeting code of its title, else "page:"
// and its service name.
std::string call_key(const native::DetectedCall& call);

// The first native meeting call, else the first call in a browser; "other" never counts.
std::optional<CallCandidate> choose_candidate(std::span<const native::DetectedCall> calls);

// Drops browser keys last seen 600 s or more before `now`, and native keys whose executable is not among
// `executables`.
void prune_seen_calls(std::map<std::string, double>& seen, double now, std::span<const std::string> executables);

// Leaves out the calls whose platform name is one of `ignored` (exact).
std::vector<native::DetectedCall> without_ignored(std::vector<native::DetectedCall> calls,
                                                  std::span<const std::string> ignored);

// What one pass saw and knows, taken once the probe has answered.
struct PassInput {
  std::vector<native::DetectedCall> calls;  // classified, in the classification's order
  std::vector<std::string> ignored_call_apps;  // the account's; left out only while nothing records
  std::vector<std::string> executables;     // of every microphone user but this process, in list order
  bool recording = false;                   // a meeting or a voice note
  bool meeting_recording = false;           // a meeting, not a voice note
  bool signed_in = false;
  bool stop_when_call_ends = true;
  double now = 0;  // wall-clock seconds
};

struct PassOutcome {
  CardUpdate update = KeepCard{};
  std::vector<std::string> log_lines;  // info lines, in order
};

// The calls-lock part of a pass: the ignore filter, the candidate, the seen calls, the recorded call and its release, and the
// card decision, applied to `state`.
PassOutcome decide_pass(CallsState& state, const PassInput& input);

}  // namespace brunq::awareness
