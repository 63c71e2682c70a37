// The channel a transcript line comes from: the microphone, system audio, or an in-person room stream.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace brunq::transcription {

// Microphone and System have the values of native::AudioSource of the same name.
enum class ChannelKind : std::uint8_t {
  Microphone = 0,
  System = 1,
  Room = 2,
};

// "microphone", "system" or "room"; any value but Microphone and System is "room". Also the JSON text.
std::string_view channel_name(ChannelKind channel);
void to_json(nlohmann::json& j, ChannelKind channel);
void to_json(nlohmann::ordered_json& j, ChannelKind channel);
// A JSON array of the channels' names.
nlohmann::json channel_kinds_json(std::span<const ChannelKind> channels);

}  // namespace brunq::transcription
