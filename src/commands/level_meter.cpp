/*
 * Turns captured audio chunks into level events. The thread loop measures each chunk and keeps the
 * larger value per source in a two-slot array, 0 for the microphone and 1 for system audio. When a
 * window has run out it hands a payload to the emit callback and starts again from zero; this
 * state lives on the loop's own stack.
 */
#include "commands/level_meter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace brunq::commands {

float chunk_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

nlohmann::json level_number(float level) {
  if (!std::isfinite(level)) return nullptr;
  // The float's own shortest form; the JSON number parsed from it is printed back as the same text.
  std::array<char, 32> text{};
  // Going through text avoids widening to double: 0.1f is written as 0.1, not as
  // 0.10000000149011612.
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), level);
  if (ec != std::errc{}) return nullptr;
  return nlohmann::json::parse(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

nlohmann::json levels_payload(float microphone, std::optional<float> system) {
  nlohmann::json payload = nlohmann::json::object();
  payload["microphone"] = level_number(microphone);
  payload["system"] = system ? level_number(*system) : nlohmann::json(nullptr);
  return payload;
}

void level_meter_thread(native::ChunkReceiver chunks, bool system_started, const LevelEmit& emit) {
  using Clock = std::chrono::steady_clock;
  auto window_start = Clock::now();
  std::array<float, 2> peaks{0.0f, 0.0f};
  for (;;) {
    if (auto chunk = chunks.recv_for(kLevelWindow)) {
      const float level = chunk_level(chunk->samples);
      float& peak = peaks[chunk->source == native::AudioSource::System ? 1 : 0];
      if (!std::isnan(level)) peak = std::max(peak, level);
    } else if (chunks.closed()) {
      return;
    }
    // With chunks at 40, 90 and 130 ms the event goes out at 130 ms and covers all three. When no
    // chunks arrive, the time-outs still send zero levels.
    if (Clock::now() - window_start < kLevelWindow) continue;
    auto system = system_started ? std::optional<float>(peaks[1]) : std::nullopt;
    if (!emit(levels_payload(peaks[0], system))) return;
    peaks = {0.0f, 0.0f};
    window_start = Clock::now();
  }
}

}  // namespace brunq::commands
