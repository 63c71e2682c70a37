#include "recorder/audio_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "base/coro.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "host/event_sink.h"
#include "native/native_error.h"
#include "native/resampler.h"
#include "recorder/log_targets.h"
#include "recorder/session_task.h"
#include "recorder/source_timeline.h"
#include "transcription/channel_kind.h"

namespace brunq::recorder {

namespace {

using Monotonic = base::TaskClock::Monotonic;
using native::AudioChunk;
using native::AudioSource;

constexpr auto kReportInterval = std::chrono::seconds(30);
constexpr auto kLevelInterval = std::chrono::milliseconds(100);
// A track whose first audio was captured later than this after the take began starts with silence up to it.
constexpr auto kLateStart = std::chrono::milliseconds(40);
// Silence for a stream goes in blocks of 20 ms, as the captures' chunks come.
constexpr std::size_t kSilenceBlock = kStreamSampleRate / 50;
// A track whose writes failed (a full disk) is tried again at most this often, on the bridge's clock.
constexpr auto kTakeRetryInterval = std::chrono::seconds(1);
// Boot time that moved on this much further than the bridge's clock between two wake-ups was a suspend.
constexpr double kSmallestSuspend = 0.05;

double seconds_of(Monotonic::duration d) { return std::chrono::duration<double>(d).count(); }

// A resampler to a fixed rate, built at the first rate and retuned, without a seam, when the rate changes.
struct StreamResampler {
  std::optional<native::Resampler> resampler;

  std::vector<float> resample(std::span<const float> mono, double rate) {
    if (!resampler) {
      resampler.emplace(static_cast<std::uint32_t>(std::lround(rate)), kStreamSampleRate);
    }
    resampler->retune(rate);
    return resampler->resample(mono);
  }

  // What the resampler still holds of the audio given so far, as one block (none when it holds nothing): given
  // before silence and at the end, so that the stream keeps its time and loses nothing.
  void flush_into(std::vector<StreamBlock>& blocks) {
    if (!resampler) return;
    const std::span<const float> tail = resampler->flush();
    if (!tail.empty()) blocks.emplace_back(tail.begin(), tail.end());
  }
};

// One source's way through the bridge: its timeline and the blocks not yet sent to its stream.
struct SourceLine {
  explicit SourceLine(AudioSource s) : source(s), timeline(s) {}
  AudioSource source;
  SourceTimeline timeline;
  StreamResampler stream;
  std::vector<StreamBlock> blocks;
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

// A sample as it counts in a sum: one that is not a number counts as +0. Added to a sum that starts at +0 this
// gives what skipping it would (the sum is never -0). Tested on the bits, without a floating-point comparison,
// so that the loops over it have no branch and vectorise.
inline float counted(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t keep = (bits & 0x7fffffffu) > 0x7f800000u ? 0u : 0xffffffffu;
  return std::bit_cast<float>(bits & keep);
}

// One value per whole frame, the mean of its channels, into `mono`; a sample that is not a number counts as 0.
// The sums run from +0 in channel order. Mono and stereo, what the captures deliver, have loops of their own
// with no inner loop, which the compiler can unroll and vectorise.
void fold_to_mono(const std::vector<float>& samples, std::uint16_t channels, std::vector<float>& mono) {
  const std::size_t k = std::max<std::size_t>(1, channels);
  mono.resize(samples.size() / k);
  const std::size_t n = mono.size();
  const float* in = samples.data();
  float* out = mono.data();
  if (k == 1) {
    for (std::size_t f = 0; f < n; ++f) out[f] = 0.0f + counted(in[f]);
    return;
  }
  if (k == 2) {
    for (std::size_t f = 0; f < n; ++f) out[f] = ((0.0f + counted(in[2 * f])) + counted(in[2 * f + 1])) / 2.0f;
    return;
  }
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < k; ++c) sum += counted(in[f * k + c]);
    out[f] = sum / static_cast<float>(k);
  }
}

class Bridge {
 public:
  explicit Bridge(AudioBridgeInputs inputs) : in_(std::move(inputs)) {
    if (!in_.now) {
      in_.now = [] { return std::chrono::steady_clock::now(); };
      if (!in_.boot_time) in_.boot_time = [] { return base::RealClock().boot_time(); };
    }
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
      taken_ = in_.now();
      note_suspend();
      const std::vector<Monotonic>& heard_at = level_times(batch);
      for (std::size_t i = 0; i < batch.size(); ++i) handle(batch[i], heard_at[i]);
      batch.clear();
      for (SourceLine& line : lines_) {
        LineSink sink{*this, line};
        line.timeline.settle(seconds_of(taken_ - start_), sink);
      }
      send_blocks(false);
    }
    taken_ = in_.now();
    for (SourceLine& line : lines_) {
      LineSink sink{*this, line};
      line.timeline.finish(seconds_of(taken_ - start_), sink);
      if (transcribed(line.source)) line.stream.flush_into(line.blocks);
    }
    send_blocks(true);
  }

 private:
  static constexpr std::size_t index_of(AudioSource source) { return source == AudioSource::System ? 1 : 0; }

  // Where a source's timeline puts its audio: that source's stream and track.
  struct LineSink final : TimelineSink {
    LineSink(Bridge& b, SourceLine& l) : bridge(b), line(l) {}
    void stream(const std::vector<float>& mono, double rate) override {
      if (bridge.transcribed(line.source)) line.blocks.push_back(line.stream.resample(mono, rate));
    }
    void stream_silence(double seconds) override { bridge.stream_silence(line, seconds); }
    void take(const std::vector<float>& mono, double rate, double placed_end) override {
      bridge.write_take(mono, rate, line.source != AudioSource::System, placed_end);
    }
    void take_silence(double seconds) override { bridge.take_silence(line, seconds); }
    Bridge& bridge;
    SourceLine& line;
  };

  // The computer was suspended since the last wake-up when boot time moved on further than the bridge's clock
  // (which stands still meanwhile): each timeline is told, from the last wake-up on.
  void note_suspend() {
    if (!in_.boot_time) return;
    const base::TaskClock::Duration boot = in_.boot_time();
    if (last_boot_) {
      const double slept = seconds_of((boot - *last_boot_) - (taken_ - last_taken_));
      if (slept >= kSmallestSuspend) {
        for (SourceLine& line : lines_) line.timeline.suspended(seconds_of(last_taken_ - start_), slept);
      }
    }
    last_boot_ = boot;
    last_taken_ = taken_;
  }

  // When the level meter counts each chunk of a batch as heard: when it would have arrived had it come alone, the
  // time of the batch less the audio of its source after it, never before a chunk of an earlier batch; so the
  // meter's pace does not depend on how the captures group their hand-overs. Valid until the next call.
  const std::vector<Monotonic>& level_times(const std::vector<AudioChunk>& batch) {
    heard_at_.resize(batch.size());
    std::chrono::nanoseconds later[2]{};  // per source
    for (std::size_t i = batch.size(); i-- > 0;) {
      const AudioChunk& chunk = batch[i];
      auto& after = later[index_of(chunk.source)];
      heard_at_[i] = std::max(last_taken_level_, taken_ - after);
      if (chunk.sample_rate != 0) {
        after += std::chrono::nanoseconds(
            static_cast<std::int64_t>(chunk.frames() * 1'000'000'000 / chunk.sample_rate));
      }
    }
    last_taken_level_ = taken_;
    return heard_at_;
  }

  // `heard_at`: when the level meter counts the chunk as heard.
  void handle(const AudioChunk& chunk, Monotonic heard_at) {
    // A device claiming 0 Hz gives nothing that could be timed or converted.
    if (chunk.sample_rate == 0) return;
    const double now = seconds_of(taken_ - start_);
    const bool microphone = chunk.source != AudioSource::System;
    SourceLine& line = lines_[index_of(chunk.source)];
    const std::uint64_t n = chunk.samples.size() / std::max<std::size_t>(1, chunk.channels);

    if (taken_ - last_report_ >= kReportInterval) {
      base::log::info(log_targets::recorder, "audio clock: real {:.2f} s, microphone {:+.2f} s, system {:+.2f} s", now,
                      lines_[0].timeline.seconds() - now, lines_[1].timeline.seconds() - now);
      last_report_ = taken_;
    }

    bool heard;
    if (in_.paused->load()) {
      heard = false;
    } else if (microphone) {
      heard = !in_.muted->load();
    } else {
      heard = !in_.in_person->load();
    }

    if (heard && microphone) report_level(chunk, heard_at);

    std::vector<float>& mono = mono_;
    fold_to_mono(chunk.samples, chunk.channels, mono);
    if (!heard) std::fill(mono.begin(), mono.end(), 0.0f);

    // The capture time of the chunk's end, when its capture gave one.
    std::optional<double> stamp;
    if (chunk.captured_at != Monotonic{}) stamp = seconds_of(chunk.captured_at - start_);
    LineSink sink{*this, line};
    line.timeline.add(TimelineChunk{.mono = mono,
                                    .frames = n,
                                    .claimed = chunk.sample_rate,
                                    .stamp = stamp,
                                    .taken = now,
                                    .capture_stream = chunk.capture_stream,
                                    .filled = chunk.filled},
                      sink);
  }

  bool transcribed(AudioSource source) const {
    for (const auto& [feed, sender] : in_.feeds) {
      if (feed == source) return static_cast<bool>(sender);
    }
    return false;
  }

  // `seconds` of silence to the take's track, when it already holds audio (one that has none yet starts where its
  // first audio was placed).
  void take_silence(SourceLine& line, double seconds) {
    const bool microphone = line.source != AudioSource::System;
    write_track(microphone, seconds, [&](TrackWriter& track, TakeTracks&) -> std::expected<void, native::NativeError> {
      if (track.frames == 0) return {};
      return append_silence(track, static_cast<std::uint64_t>(std::llround(seconds * native::kTakeSampleRate)));
    });
  }

  // `seconds` of silence to the source's stream, whose blocks go out a second at a time.
  void stream_silence(SourceLine& line, double seconds) {
    if (!transcribed(line.source)) return;
    line.stream.flush_into(line.blocks);
    auto left = static_cast<std::size_t>(std::llround(seconds * kStreamSampleRate));
    std::size_t gathered = 0;
    while (left > 0) {
      const std::size_t n = std::min(left, kSilenceBlock);
      line.blocks.emplace_back(n, 0.0f);
      left -= n;
      gathered += n;
      if (gathered >= kStreamSampleRate) {
        send_blocks(false);
        gathered = 0;
      }
    }
  }

  // Sends each stream the blocks gathered for it, in order, once they hold a batch (all of them at the end),
  // waiting while its channel is full.
  void send_blocks(bool at_end) {
    for (auto& [source, sender] : in_.feeds) {
      auto& blocks = lines_[index_of(source)].blocks;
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

  // Runs `write`, which gives the track `seconds` of the take, on the source's running track under the take
  // lock, never while sending to a stream. A failed write (a full disk) makes the track fail: one warning, and
  // the pages are told that its audio is no longer saved. While it fails its time is counted, not written; once
  // a try (at most one per kTakeRetryInterval) writes that time as silence, the track goes on, on the take's
  // time, and the pages are told that its audio is saved again.
  template <typename Write>
  void write_track(bool microphone, double seconds, Write&& write) {
    if (!in_.take_tracks) return;
    std::optional<std::string> failure;
    std::optional<double> was_missing;  // seconds, when the track came back
    {
      auto tracks = in_.take_tracks->lock();
      if (!tracks) return;
      std::optional<TrackWriter>& track = microphone ? (*tracks)->microphone : (*tracks)->system;
      if (!track) return;
      const bool retrying = track->failing;
      const double missed = static_cast<double>(track->missed) / native::kTakeSampleRate;
      if (retrying) {
        const bool tried = taken_ >= track->retry_at;
        if (!tried || !append_missed(*track)) {
          if (tried) track->retry_at = taken_ + kTakeRetryInterval;
          track->missed += static_cast<std::uint64_t>(std::llround(seconds * native::kTakeSampleRate));
          return;
        }
      }
      const std::expected<void, native::NativeError> written = write(*track, **tracks);
      if (!written) {
        track->retry_at = taken_ + kTakeRetryInterval;
        // A try that fails again is the failure already told.
        if (!retrying) failure = native::fmt_native_error(written.error());
      } else if (retrying) {
        was_missing = missed;
      }
    }
    const ChannelKind channel = microphone ? ChannelKind::Microphone : ChannelKind::System;
    if (was_missing) {
      base::log::info(log_targets::recorder,
                      "recording: the {} track is written again; the {:.2f} s it could not keep are silence",
                      transcription::channel_name(channel), *was_missing);
      if (in_.events) emit_channel_event(*in_.events, kTakeSavedAgainEvent, channel);
    }
    if (!failure) return;
    base::log::warn(log_targets::recorder, "recording: {}", *failure);
    if (in_.events) emit_recording_problem(*in_.events, channel, *failure, /*take=*/true);
  }

  // Audio the timeline placed before the take began (a backlog still being drained) is left out. A track whose
  // first audio was placed well after the take began (a source that delivers its first fragment late: a microphone
  // waking up) starts with silence up to it, so that it covers the take's whole time in step with the other. The
  // track keeps the time its audio reaches, for the end of the take.
  void write_take(const std::vector<float>& mono, double rate, bool microphone, double placed_end) {
    const double seconds = static_cast<double>(mono.size()) / rate;
    const Monotonic end = start_ + std::chrono::duration_cast<Monotonic::duration>(
                                       std::chrono::duration<double>(placed_end));
    using Written = std::expected<void, native::NativeError>;
    write_track(microphone, seconds, [&](TrackWriter& track, TakeTracks& tracks) -> Written {
      if (tracks.since != Monotonic{} && end < tracks.since) return {};
      if (track.frames == 0 && tracks.since != Monotonic{}) {
        const double late = seconds_of(end - tracks.since) - seconds;
        if (late > seconds_of(kLateStart)) {
          const auto frames = static_cast<std::uint64_t>(std::llround(late * native::kTakeSampleRate));
          BRUNQ_TRY_VOID(append_silence(track, frames));
        }
      }
      BRUNQ_TRY_VOID(append_to_track(track, mono, rate));
      track.captured_until = end;
      return {};
    });
  }

  AudioBridgeInputs in_;
  Monotonic start_;
  Monotonic last_report_;
  Monotonic last_level_;
  SourceLine lines_[2] = {SourceLine(AudioSource::Microphone), SourceLine(AudioSource::System)};
  float window_max_ = 0.0f;
  bool silence_reported_ = false;  // the last level event was 0
  std::vector<float> mono_;  // the chunk in progress folded to mono, reused from chunk to chunk
  Monotonic taken_{};        // the time the batch in progress was taken (the end, once the capture closed)
  Monotonic last_taken_{};   // the wake-up before, and the boot time then
  std::optional<base::TaskClock::Duration> last_boot_;
  Monotonic last_taken_level_{};     // the wake-up before, for the level meter
  std::vector<Monotonic> heard_at_;  // the level meter's times of the batch in progress, reused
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
