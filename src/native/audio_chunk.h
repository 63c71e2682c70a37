// One block of captured audio, and the channel that carries such blocks from the capture threads to their
// consumer (the recorder's audio bridge or the level meter).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace brunq::native {

enum class AudioSource : std::uint8_t {
  Microphone = 0,
  System = 1,
};

// "Microphone" or "System", as log lines write it.
std::string_view audio_source_name(AudioSource source);

// Interleaved 32-bit float samples at the capture's own rate and channel count (neither resampled nor mixed
// down). Moved from owner to owner, never shared.
struct AudioChunk {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  AudioSource source = AudioSource::Microphone;
  // When the capture received it, its last frame just captured (steady clock); the clock's epoch when unknown.
  std::chrono::steady_clock::time_point captured_at{};
  // Which capture stream of its source delivered it: a capture counts up at each stream it opens (a reopen, another
  // device, another format), so that a new stream's clock and start are told apart from the last one's.
  std::uint32_t capture_stream = 0;
  // Frames of it that the capture filled with silence for time nothing came (an output gone quiet).
  std::uint32_t filled = 0;

  std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// The capture channel: unbounded, many senders (one per capture), one receiver (the consumer). A send never
// blocks; it fails once the receiver is gone. The receiver sees the channel closed when every capture that
// held a sender has ended.
using ChunkSender = base::Sender<AudioChunk>;
using ChunkReceiver = base::Receiver<AudioChunk>;

inline std::pair<ChunkSender, ChunkReceiver> make_capture_channel() { return base::make_channel<AudioChunk>(0); }

}  // namespace brunq::native

template <>
struct fmt::formatter<brunq::native::AudioSource> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(brunq::native::AudioSource s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(brunq::native::audio_source_name(s), ctx);
  }
};
