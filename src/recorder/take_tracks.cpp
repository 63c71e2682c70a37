#include "recorder/take_tracks.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "base/coro.h"
#include "base/variant_move_warning.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::recorder {

std::expected<TrackWriter, native::NativeError> create_track_writer(const std::filesystem::path& path) {
  BRUNQ_TRY(native::WavWriter writer, native::create_recording_wav(path));
  return TrackWriter{.writer = std::move(writer)};
}

namespace {

// Appends the samples; on a failure the track fails, `frames` counts those the writer took (queued, they go out
// with its next write) and `missed` the others.
std::expected<void, native::NativeError> append_samples(TrackWriter& track, std::span<const std::int16_t> samples) {
  const std::uint32_t before = track.writer.data_bytes();
  auto written = track.writer.append(samples);
  if (written) {
    track.frames += samples.size();
    return written;
  }
  const std::uint64_t taken = (track.writer.data_bytes() - before) / 2;
  track.failing = true;
  track.frames += taken;
  track.missed += samples.size() - std::min<std::uint64_t>(taken, samples.size());
  return written;
}

std::expected<void, native::NativeError> append_converted(TrackWriter& track, std::span<const float> converted) {
  std::vector<std::int16_t>& samples = track.pcm;
  samples.resize(converted.size());
  std::transform(converted.begin(), converted.end(), samples.begin(), take_sample);
  return append_samples(track, samples);
}

// Writes what the resampler still holds of the audio given so far, so that silence or the end comes after it.
std::expected<void, native::NativeError> drain_resampler(TrackWriter& track) {
  if (!track.resampler) return {};
  const std::span<const float> tail = track.resampler->flush();
  if (tail.empty()) return {};
  return append_converted(track, tail);
}

}  // namespace

std::int16_t take_sample(float x) {
  if (std::isnan(x)) return 0;
  // Truncation toward zero is what the conversion to an integer does.
  return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

std::expected<void, native::NativeError> append_to_track(TrackWriter& track, std::span<const float> mono,
                                                         double rate) {
  if (!track.resampler) track.resampler.emplace(static_cast<std::uint32_t>(std::lround(rate)), native::kTakeSampleRate);
  track.resampler->retune(rate);
  return append_converted(track, track.resampler->resample_view(mono));
}

std::expected<void, native::NativeError> append_silence(TrackWriter& track, std::uint64_t frames) {
  if (frames == 0) return {};
  if (auto drained = drain_resampler(track); !drained) {
    track.missed += frames;
    return drained;
  }
  // A second at a time, so that a long gap never needs its whole length in memory.
  std::vector<std::int16_t>& samples = track.pcm;
  while (frames > 0) {
    samples.assign(static_cast<std::size_t>(std::min<std::uint64_t>(frames, native::kTakeSampleRate)), 0);
    frames -= samples.size();
    if (auto written = append_samples(track, samples); !written) {
      track.missed += frames;
      return written;
    }
  }
  return {};
}

std::expected<void, native::NativeError> append_missed(TrackWriter& track) {
  BRUNQ_TRY_VOID(append_silence(track, std::exchange(track.missed, 0)));
  track.failing = false;
  return {};
}

std::expected<std::uint64_t, native::NativeError> finish_track(TrackWriter track) {
  // The resampler's last milliseconds; should they fail to go in, the file is still completed with what it has.
  (void)drain_resampler(track);
  BRUNQ_TRY_VOID(track.writer.finalize());
  return track.frames;
}

}  // namespace brunq::recorder

BRUNQ_SILENCE_VARIANT_MOVE_END
