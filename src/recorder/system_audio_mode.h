// The system-audio mode in JSON: "all_but_brunq" (every process but this application's), "default_output",
// or null when system audio is not captured.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "native/audio_capture.h"

namespace brunq::recorder {

// Writes the member `key` into `object` (a JSON object, or null, which becomes one).
void serialize_system_audio_mode(nlohmann::json& object, std::string_view key,
                                 std::optional<native::SystemAudioMode> mode);
void serialize_system_audio_mode(nlohmann::ordered_json& object, std::string_view key,
                                 std::optional<native::SystemAudioMode> mode);

}  // namespace brunq::recorder
