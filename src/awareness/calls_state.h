// The state that call detection and the prompt card share, behind the calls lock. Times are wall-clock
// seconds since 1970 (see clock.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "awareness/prompt_card.h"
#include "native/meeting_apps.h"

namespace brunq::awareness {

// The call that may be offered now.
struct CallCandidate {
  std::string key;      // the executable, or "page:" and the meeting code or service name
  std::string service;  // the display name of the meeting app
  bool in_browser = false;
  native::MeetingApp app = native::MeetingApp::Other;
  bool operator==(const CallCandidate&) const = default;
};

// What the card decision last put up.
struct CardIdle {
  bool operator==(const CardIdle&) const = default;
};
struct CardOffer {
  std::string key;
  double expires_at = 0;
  bool operator==(const CardOffer&) const = default;
};
struct CardEnded {
  double deadline = 0;
  bool operator==(const CardEnded&) const = default;
};
using CardState = std::variant<CardIdle, CardOffer, CardEnded>;

// What one decision does to the card.
struct KeepCard {};
struct ShowCard {
  PromptCard card;
};
struct HideCard {};
struct EndMeeting {};
using CardUpdate = std::variant<KeepCard, ShowCard, HideCard, EndMeeting>;

struct CallsState {
  std::optional<double> release_started_at;
  std::optional<std::vector<std::string>> recorded_executables;
  bool recorded_call_seen = false;
  bool countdown_done = false;
  std::optional<CallCandidate> current_call;
  std::map<std::string, double> seen_calls;
  std::optional<std::string> recorded_call_app;
  std::optional<std::string> reported_meeting_id;
  CardState card_state = CardIdle{};
  std::optional<PromptCard> current_card;
  std::optional<std::string> offered_call_app;
  std::optional<std::string> offered_platform;  // the name `ignored_call_apps` holds; none for FaceTime and other
};

}  // namespace brunq::awareness
