/*
 * Gives channels their text names, alone or in JSON; both to_json overloads and the array go
 * through channel_name, so the spelling is set in one place.
 */
#include "transcription/channel_kind.h"

namespace brunq::transcription {

std::string_view channel_name(ChannelKind channel) {
  switch (channel) {
    case ChannelKind::Microphone: return "microphone";
    case ChannelKind::System: return "system";
    // Leaves the switch for the shared return, which also serves values outside the enum.
    case ChannelKind::Room: break;
  }
  return "room";
}

void to_json(nlohmann::json& j, ChannelKind channel) { j = channel_name(channel); }
void to_json(nlohmann::ordered_json& j, ChannelKind channel) { j = channel_name(channel); }

nlohmann::json channel_kinds_json(std::span<const ChannelKind> channels) {
  auto out = nlohmann::json::array();
  for (ChannelKind c : channels) out.push_back(channel_name(c));
  return out;
}

}  // namespace brunq::transcription
