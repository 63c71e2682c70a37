// The writers of the running audio take, shared by the audio bridge (which appends to them chunk by chunk) and
// the take's start and end (which put them in and take them out). Each track is one 48000 Hz mono 16-bit WAV
// file fed from one source.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/poisonable.h"
#include "native/native_error.h"
#include "native/recording_wav.h"
#include "native/resampler.h"

namespace brunq::recorder {

// A source that gives no audio for longer than this (no chunk arrives, or a chunk was captured that much after
// the previous one ended) has a gap in its audio: the program or the capture stalled, or a capture was reopened.
// The gap is kept as silence, once, so that the take's tracks and the transcription stay on the recording's time.
inline constexpr std::chrono::milliseconds kAudioGap{250};

// One track of a take: its WAV writer and the resampler from the source's rate to 48000 Hz.
struct TrackWriter {
  native::WavWriter writer;
  std::optional<native::Resampler> resampler;   // none until the first chunk
  std::uint64_t frames = 0;                     // samples at 48000 Hz the writer took
  std::vector<std::int16_t> pcm;                // one block's samples, reused from block to block
  // A write failed (a full disk): the audio bridge writes nothing more until a try at `retry_at` or later writes
  // what the track missed. What the writer took before the failure stays queued in it and counts in `frames`.
  bool failing = false;
  std::chrono::steady_clock::time_point retry_at{};
  // Frames the track lacks since its writes failed: given as silence once they succeed again, so that the track
  // keeps the take's time.
  std::uint64_t missed = 0;
  // The capture time (steady clock) of the end of the last audio written, when its capture gave one.
  std::chrono::steady_clock::time_point captured_until{};
};

// Empty while no take runs. `system` is absent when the recording has no system audio.
struct TakeTracks {
  std::optional<TrackWriter> microphone;
  std::optional<TrackWriter> system;
  // When the take was turned on (steady clock): audio captured before it is not the take's.
  std::chrono::steady_clock::time_point since{};
};

using SharedTakeTracks = std::shared_ptr<base::Poisonable<TakeTracks>>;

// Creates (or truncates) the file and a track writer over it with `frames` 0 and no resampler.
std::expected<TrackWriter, native::NativeError> create_track_writer(const std::filesystem::path& path);

// A take sample: limited to -1 … 1, times 32767, cut toward zero; not a number gives 0.
std::int16_t take_sample(float x);

// Resamples one mono block at `rate` (positive; a device's measured rate need not be whole) to 48000 Hz and
// appends it; a change of rate retunes the resampler, which carries on without a seam. A failed write makes the
// track fail; `frames` counts what the writer took and `missed` the rest of the block.
std::expected<void, native::NativeError> append_to_track(TrackWriter& track, std::span<const float> mono,
                                                         double rate);

// Appends `frames` silent samples (0) at 48000 Hz, after what the resampler still holds; a failed write makes the track fail, `frames` counts what the
// writer took and `missed` the rest.
std::expected<void, native::NativeError> append_silence(TrackWriter& track, std::uint64_t frames);

// Appends the silence the track missed while its writes failed, and the track no longer fails; on a failure
// what was not taken stays missed.
std::expected<void, native::NativeError> append_missed(TrackWriter& track);

// Completes the file (what the resampler holds written, sizes in the header, buffer flushed, file closed) and
// answers its frame count.
std::expected<std::uint64_t, native::NativeError> finish_track(TrackWriter track);

}  // namespace brunq::recorder
