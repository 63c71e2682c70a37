// The card of the prompt window in its three kinds, and its JSON as the prompt page reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brunq::awareness {

// An offer to take notes of a call; `service` is the meeting app's display name.
struct OfferCard {
  std::string service;
  double seconds = 45;
  bool operator==(const OfferCard&) const = default;
};
// The countdown after a recorded call let go of the microphone.
struct EndedCard {
  double seconds = 20;
  bool operator==(const EndedCard&) const = default;
};
// A calendar event about to start.
struct ReminderCard {
  std::string event_id;
  std::string title;
  std::optional<std::string> platform;
  std::vector<std::string> with;
  std::uint64_t extra = 0;
  double seconds = 60;
  bool operator==(const ReminderCard&) const = default;
};

using PromptCard = std::variant<OfferCard, EndedCard, ReminderCard>;

// Members in the order the page reads them: offer {kind, service, seconds}, ended {kind, seconds}, reminder
// {kind, event_id, title, platform, with, extra, seconds}.
nlohmann::ordered_json prompt_card_json(const PromptCard& card);

}  // namespace brunq::awareness
