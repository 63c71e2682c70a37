// The level meter's measuring: chunk levels, the "brunq://levels" payload and the thread that turns captured
// chunks into one such event per window of at least 100 ms.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "native/audio_chunk.h"

namespace brunq::commands {

inline constexpr std::string_view kLevelsEvent = "brunq://levels";
// The shortest window, and the longest wait for one chunk.
inline constexpr std::chrono::milliseconds kLevelWindow{100};

// The root-mean-square of the samples (channels together as they lie), the squares summed in single
// precision in sample order; 0 for no samples.
float chunk_level(std::span<const float> samples);

// A level as a JSON number written in the shortest decimal form that reads back to the same float; null
// when the level is not finite.
nlohmann::json level_number(float level);

// {"microphone": level or null, "system": level or null}; `system` none: system audio is not captured.
nlohmann::json levels_payload(float microphone, std::optional<float> system);

// Sends one payload to the pages; false when the emission failed.
using LevelEmit = std::function<bool(const nlohmann::json& payload)>;

// The meter's thread body: reads chunks until the channel closes or an emission fails. Each wait for a chunk
// has its own deadline of 100 ms; a window ends at the first chunk or time-out 100 ms or more after it
// began, and its event carries each source's largest chunk level (a level that is not a number is left out).
void level_meter_thread(native::ChunkReceiver chunks, bool system_started, const LevelEmit& emit);

}  // namespace brunq::commands
