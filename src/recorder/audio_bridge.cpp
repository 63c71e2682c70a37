#include "recorder/audio_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "host/event_sink.h"
#include "native/native_error.h"
#include "native/resampler.h"
#include "recorder/log_targets.h"
#include "recorder/session_task.h"

namespace brunq::recorder {

namespace {

using Monotonic = base::TaskClock::Monotonic;
using native::AudioChunk;
using native::AudioSource;

constexpr double kAnchorDelay = 5.0;          // seconds after the first chunk since a reset
constexpr double kMeasureInterval = 10.0;     // seconds between rate measurements
constexpr double kCandidateDeviation = 0.01;  // of the nominal rate
constexpr double kChangeDeviation = 0.002;    // of the nominal rate
constexpr auto kReportInterval = std::chrono::seconds(30);
constexpr auto kLevelInterval = std::chrono::milliseconds(100);
// A track whose first audio was captured later than this after the take began starts with silence up to it.
constexpr auto kLateStart = std::chrono::milliseconds(40);

// What one source really delivers, measured against the monotonic clock since its last rate change.
struct SourceClock {
  std::uint32_t nominal_rate = 0;
  std::uint32_t effective_rate = 0;
  std::optional<double> first_at;
  std::uint64_t frames = 0;
  std::optional<std::pair<double, std::uint64_t>> anchor;  // arrival time, frame count
  double measured_at = 0.0;

  // Counts a chunk of `n` frames claiming `rate` (positive) that arrived at `now`, and answers the rate to
  // convert it from.
  std::uint32_t update(std::uint32_t rate, std::uint64_t n, double now, AudioSource source) {
    if (rate != nominal_rate) {
      nominal_rate = rate;
      effective_rate = rate;
      frames = 0;
      measured_at = 0.0;
      anchor.reset();
      first_at = now;
    } else if (!first_at) {
      first_at = now;
    }
    frames += n;
    if (!anchor && now - *first_at >= kAnchorDelay) {
      anchor.emplace(now, frames);
      measured_at = now;
    }
    if (anchor && now - measured_at >= kMeasureInterval) {
      measured_at = now;
      const double measured = static_cast<double>(frames - anchor->second) / (now - anchor->first);
      std::uint32_t candidate = rate;
      if (std::abs(measured / rate - 1.0) > kCandidateDeviation) {
        candidate = static_cast<std::uint32_t>(std::clamp(std::round(measured), 0.0, 4294967295.0));
      }
      // A source that delivered nothing measures 0 Hz; nothing can be converted from that rate.
      if (candidate != 0 && std::abs(static_cast<double>(candidate) - static_cast<double>(effective_rate)) >
                                kChangeDeviation * rate) {
        effective_rate = candidate;
        if (effective_rate == rate) {
          base::log::info(log_targets::recorder, "audio clock: {} delivers its claimed {} Hz again", source, rate);
        } else {
          base::log::info(log_targets::recorder,
                          "audio clock: {} delivers {} Hz, not {} — converting from what it delivers", source,
                          effective_rate, rate);
        }
      }
    }
    return effective_rate;
  }
};

// A resampler to a fixed rate, rebuilt when its input rate changes.
struct StreamResampler {
  std::uint32_t input_rate = 0;
  std::optional<native::Resampler> resampler;

  std::vector<float> resample(std::span<const float> mono, std::uint32_t rate) {
    if (!resampler || input_rate != rate) {
      input_rate = rate;
      resampler.emplace(rate, kStreamSampleRate);
    }
    return resampler->resample(mono);
  }
};

// Root mean square over every interleaved sample, 0 for none.
float chunk_rms(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// -50 dBFS and below give 0, -10 dBFS and above give 1.
float level_of(float max_rms) {
  if (!(max_rms > 0.0f)) return 0.0f;
  return std::clamp((20.0f * std::log10(max_rms) + 50.0f) / 40.0f, 0.0f, 1.0f);
}

// One value per whole frame, the mean of its channels, into `mono`; a sample that is not a number counts as 0.
void fold_to_mono(const std::vector<float>& samples, std::uint16_t channels, std::vector<float>& mono) {
  const std::size_t k = std::max<std::size_t>(1, channels);
  mono.resize(samples.size() / k);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < k; ++c) {
      const float x = samples[f * k + c];
      if (!std::isnan(x)) sum += x;
    }
    mono[f] = k == 1 ? sum : sum / static_cast<float>(k);
  }
}

class Bridge {
 public:
  explicit Bridge(AudioBridgeInputs inputs) : in_(std::move(inputs)) {
    if (!in_.now) in_.now = [] { return std::chrono::steady_clock::now(); };
    start_ = in_.now();
    last_report_ = start_;
    last_level_ = start_;
  }

  // One wake-up per hand-over: everything queued is taken and handled chunk by chunk, then each stream gets its
  // blocks in one send.
  void run() {
    std::vector<AudioChunk> batch;
    while (auto first = in_.capture.recv()) {
      batch.push_back(std::move(*first));
      while (auto more = in_.capture.try_recv()) batch.push_back(std::move(*more));
      // Read once everything waiting is taken: no chunk of the batch came after it.
      const auto times = arrival_times(batch, in_.now());
      for (std::size_t i = 0; i < batch.size(); ++i) handle(batch[i], times[i]);
      batch.clear();
      send_blocks(false);
    }
    send_blocks(true);
  }

 private:
  // When each chunk of a batch taken at `now` would have arrived had it come alone: now, less the audio of
  // its source queued after it; never before a chunk handled earlier. Chunks that came one by one get now.
  std::vector<Monotonic> arrival_times(const std::vector<AudioChunk>& batch, Monotonic now) {
    std::vector<Monotonic> times(batch.size());
    std::chrono::nanoseconds later[2]{};  // per source
    for (std::size_t i = batch.size(); i-- > 0;) {
      const AudioChunk& chunk = batch[i];
      auto& after = later[chunk.source == AudioSource::System ? 1 : 0];
      times[i] = std::max(last_at_, now - after);
      if (chunk.sample_rate != 0) {
        after += std::chrono::nanoseconds(static_cast<std::int64_t>(chunk.frames() * 1'000'000'000 / chunk.sample_rate));
      }
    }
    last_at_ = now;
    return times;
  }

  void handle(const AudioChunk& chunk, Monotonic at) {
    // A device claiming 0 Hz gives nothing that could be timed or converted.
    if (chunk.sample_rate == 0) return;
    const double now = std::chrono::duration<double>(at - start_).count();
    const bool microphone = chunk.source != AudioSource::System;

    const std::uint64_t n = chunk.samples.size() / std::max<std::size_t>(1, chunk.channels);
    SourceClock& clock = microphone ? microphone_clock_ : system_clock_;
    const std::uint32_t rate = clock.update(chunk.sample_rate, n, now, chunk.source);
    (microphone ? microphone_seconds_ : system_seconds_) += static_cast<double>(n) / std::max<std::uint32_t>(1, rate);

    if (at - last_report_ >= kReportInterval) {
      base::log::info(log_targets::recorder, "audio clock: real {:.2f} s, microphone {:+.2f} s, system {:+.2f} s", now,
                      microphone_seconds_ - now, system_seconds_ - now);
      last_report_ = at;
    }

    bool heard;
    if (in_.paused->load()) {
      heard = false;
    } else if (microphone) {
      heard = !in_.muted->load();
    } else {
      heard = !in_.in_person->load();
    }

    if (heard && microphone) report_level(chunk, at);

    std::vector<float>& mono = mono_;
    fold_to_mono(chunk.samples, chunk.channels, mono);
    if (!heard) std::fill(mono.begin(), mono.end(), 0.0f);

    write_take(mono, rate, microphone, chunk.captured_at, chunk_duration(n, chunk.sample_rate));

    for (auto& [source, sender] : in_.feeds) {
      if (source != chunk.source || !sender) continue;
      StreamResampler& resampler = microphone ? microphone_stream_ : system_stream_;
      (microphone ? microphone_blocks_ : system_blocks_).push_back(resampler.resample(mono, rate));
      break;
    }
  }

  // Sends each stream the blocks gathered for it, in order, once they hold a batch (all of them at the end),
  // waiting while its channel is full.
  void send_blocks(bool at_end) {
    for (auto& [source, sender] : in_.feeds) {
      auto& blocks = source == AudioSource::System ? system_blocks_ : microphone_blocks_;
      if (blocks.empty()) continue;
      std::size_t samples = 0;
      for (const auto& block : blocks) samples += block.size();
      if (!at_end && samples < in_.stream_batch_samples) continue;
      if (sender && !sender.send_all(std::exchange(blocks, {}))) {
        // The take and the other source go on without this stream.
        base::log::warn(log_targets::recorder, "audio bridge: the {} transcription stream is gone; the take goes on",
                        source);
        sender.reset();
      }
      blocks.clear();
    }
  }

  void report_level(const AudioChunk& chunk, Monotonic at) {
    const float rms = chunk_rms(chunk.samples);
    if (!std::isnan(rms)) window_max_ = std::max(window_max_, rms);
    if (at - last_level_ < kLevelInterval) return;
    const float level = level_of(window_max_);
    window_max_ = 0.0f;
    last_level_ = at;
    // A silent microphone says so once: every page already shows 0 after it (and starts at 0), and each event
    // wakes every page that listens.
    const bool silent = level == 0.0f;
    if (silent && silence_reported_) return;
    silence_reported_ = silent;
    const nlohmann::ordered_json payload =
        std::isfinite(level) ? nlohmann::ordered_json(static_cast<double>(level)) : nlohmann::ordered_json(nullptr);
    if (in_.events) in_.events->emit(kMicLevelEvent, payload);
  }

  // The time `frames` frames at `rate` (positive) last.
  static Monotonic::duration chunk_duration(std::uint64_t frames, std::uint32_t rate) {
    return std::chrono::duration_cast<Monotonic::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / rate));
  }

  // Under the take lock for this chunk only; never while sending to a stream. A chunk captured before the take
  // began (a backlog still being drained) is left out; one of unknown capture time is kept. A track whose first
  // chunk began well after the take (a source that delivers its first fragment late: a microphone waking up)
  // starts with silence up to that chunk, so that it covers the take's whole time in step with the other. The
  // first failed write (a full disk) stops the track: one warning, and the pages are told that its audio is no
  // longer saved.
  void write_take(const std::vector<float>& mono, std::uint32_t rate, bool microphone, Monotonic captured_at,
                  Monotonic::duration duration) {
    if (!in_.take_tracks) return;
    std::optional<std::string> failure;
    {
      auto tracks = in_.take_tracks->lock();
      if (!tracks) return;
      if (captured_at != Monotonic{} && captured_at < (*tracks)->since) return;
      std::optional<TrackWriter>& track = microphone ? (*tracks)->microphone : (*tracks)->system;
      if (!track || track->stopped) return;
      std::expected<void, native::NativeError> written;
      if (track->frames == 0 && captured_at != Monotonic{} && (*tracks)->since != Monotonic{}) {
        const auto late = captured_at - duration - (*tracks)->since;
        if (late > kLateStart) {
          const auto frames = static_cast<std::uint64_t>(
              std::llround(std::chrono::duration<double>(late).count() * native::kTakeSampleRate));
          written = append_silence(*track, frames);
        }
      }
      if (written) written = append_to_track(*track, mono, rate);
      if (!written) {
        track->stopped = true;
        failure = native::fmt_native_error(written.error());
      }
    }
    if (!failure) return;
    base::log::warn(log_targets::recorder, "recording: {}", *failure);
    if (in_.events)
      emit_recording_problem(*in_.events, microphone ? ChannelKind::Microphone : ChannelKind::System, *failure,
                             /*take=*/true);
  }

  AudioBridgeInputs in_;
  Monotonic start_;
  Monotonic last_report_;
  Monotonic last_level_;
  SourceClock microphone_clock_;
  SourceClock system_clock_;
  double microphone_seconds_ = 0.0;
  double system_seconds_ = 0.0;
  StreamResampler microphone_stream_;
  StreamResampler system_stream_;
  float window_max_ = 0.0f;
  bool silence_reported_ = false;  // the last level event was 0
  std::vector<float> mono_;  // the chunk in progress folded to mono, reused from chunk to chunk
  Monotonic last_at_{};      // the time the last batch was taken
  // The 16000 Hz blocks not yet sent, per source.
  std::vector<StreamBlock> microphone_blocks_;
  std::vector<StreamBlock> system_blocks_;
};

}  // namespace

void audio_clock_thread(AudioBridgeInputs inputs) {
  try {
    Bridge(std::move(inputs)).run();
  } catch (const std::exception& e) {
    base::log::error(log_targets::recorder, "audio bridge failed: {}", e.what());
  } catch (...) {
    base::log::error(log_targets::recorder, "audio bridge failed");
  }
}

bool start_audio_bridge(AudioBridgeInputs inputs) {
  try {
    std::thread([inputs = std::move(inputs)]() mutable {
      base::set_current_thread_name("brunq-audio-bridge");
      base::Sender<std::monostate> ended = std::move(inputs.ended);
      audio_clock_thread(std::move(inputs));
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace brunq::recorder
