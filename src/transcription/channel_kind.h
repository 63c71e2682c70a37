// The channel a transcript line comes from: the microphone, system audio, or an in-person room stream.
#pragma once

#include <cstdint>

namespace brunq::transcription {

// Microphone and System have the values of native::AudioSource of the same name.
enum class ChannelKind : std::uint8_t {
  Microphone = 0,
  System = 1,
  Room = 2,
};

}  // namespace brunq::transcription
