#include "recorder/audio_bridge.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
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
#include "transcription/channel_kind.h"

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
// A source is held after a break until its lag has stopped falling (by more than kSettleStep) for kSettleQuiet
// seconds: its backlog has come in. Never longer than kLongestHold.
constexpr double kSettleQuiet = 0.3;
constexpr double kSettleStep = 0.02;
constexpr double kLongestHold = 5.0;
// A break whose audio came back with less missing than this is given no silence.
constexpr double kSmallestGap = 0.1;
// Silence for a stream goes in blocks of 20 ms, as the captures' chunks come.
constexpr std::size_t kSilenceBlock = kStreamSampleRate / 50;
// A track whose writes failed (a full disk) is tried again at most this often, on the bridge's clock.
constexpr auto kTakeRetryInterval = std::chrono::seconds(1);

double seconds_of(Monotonic::duration d) { return std::chrono::duration<double>(d).count(); }

// What one source really delivers, measured against the monotonic clock since its last rate change or break.
struct SourceClock {
  std::uint32_t nominal_rate = 0;
  std::uint32_t effective_rate = 0;
  std::optional<double> first_at;
  std::uint64_t frames = 0;
  std::optional<std::pair<double, std::uint64_t>> anchor;  // arrival time, frame count
  double measured_at = 0.0;

  // The rate to convert a chunk claiming `rate` from, without counting it.
  std::uint32_t current(std::uint32_t rate) const { return rate == nominal_rate ? effective_rate : rate; }

  // Starts the measurement afresh from the next chunk, keeping the rate found so far: the time of a break holds
  // no audio that could say what the device delivers.
  void restart() {
    first_at.reset();
    frames = 0;
    anchor.reset();
    measured_at = 0.0;
  }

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

// A chunk of a source held back after a break, folded to mono and silenced as it came.
struct HeldChunk {
  std::vector<float> mono;
  std::uint32_t rate = 0;  // the rate to convert from
  Monotonic captured_at;
  Monotonic::duration duration{};
  double seconds = 0.0;  // its length at `rate`
};

// One source's way through the bridge: its audio clock, its place on the recording's timeline and the blocks
// not yet sent to its stream. Times are seconds since the bridge began, on its clock.
//
// The timeline: `lag` is how far the capture time of the source's newest audio lies past the time the audio
// given so far covers from its first chunk. It stays nearly still while audio flows, the device's drift aside.
// A break (no chunk of the source for kAudioGap, or a chunk captured that much after the previous one ended:
// the program or the capture stalled, or a capture was reopened) holds the source's audio back until its lag
// has settled: the audio the stall held up comes first, fast. What the lag then gained over its value before the
// break is audio that is missing; it is given once as silence, to the take's track and to the stream, between
// the audio from before the break and the audio captured after it, so that both stay on the recording's time.
// Chunks captured before the break but taken after it (queued while everything stopped) continue the lag from
// before: they go on at once, and the lag before the break is theirs.
struct SourceLine {
  AudioSource source = AudioSource::Microphone;
  SourceClock clock;
  StreamResampler stream;
  std::vector<StreamBlock> blocks;
  double seconds = 0.0;  // audio and silence given, for the report
  bool started = false;
  double origin = 0.0;      // capture time of the source's first audio
  double position = 0.0;    // seconds of audio and silence counted since then
  double last_end = 0.0;    // capture time of the end of the last chunk
  double last_taken = 0.0;  // when the batch with the last chunk was taken
  double lag = 0.0;         // capture time past `origin`, less `position`, at the last chunk
  // The hold after a break.
  bool holding = false;
  double lag_before = 0.0;  // the lag at the last chunk before the break
  double lowest = 0.0;      // the lowest lag since
  double lowest_at = 0.0;   // when the lag last fell by more than kSettleStep
  double held_since = 0.0;  // when the first chunk after the break was taken
  double held_seconds = 0.0;
  std::vector<HeldChunk> held;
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
    if (!in_.now) in_.now = [] { return std::chrono::steady_clock::now(); };
    start_ = in_.now();
    last_report_ = start_;
    last_level_ = start_;
    lines_[1].source = AudioSource::System;
  }

  // One wake-up per hand-over: everything queued is taken and handled chunk by chunk, then each stream gets its
  // blocks in one send.
  void run() {
    std::vector<AudioChunk> batch;
    while (auto first = in_.capture.recv()) {
      batch.push_back(std::move(*first));
      while (auto more = in_.capture.try_recv()) batch.push_back(std::move(*more));
      // Read once everything waiting is taken: no chunk of the batch came after it.
      const Monotonic taken = in_.now();
      taken_ = taken;
      const std::vector<Monotonic>& times = arrival_times(batch, taken);
      for (std::size_t i = 0; i < batch.size(); ++i) handle(batch[i], times[i], taken);
      batch.clear();
      for (SourceLine& line : lines_) {
        if (line.holding && settled(line, seconds_of(taken - start_))) release(line, seconds_of(taken - start_));
      }
      send_blocks(false);
    }
    taken_ = in_.now();
    for (SourceLine& line : lines_) {
      if (line.holding) release(line, seconds_of(taken_ - start_));
    }
    send_blocks(true);
  }

 private:
  static constexpr std::size_t index_of(AudioSource source) { return source == AudioSource::System ? 1 : 0; }

  // When each chunk of a batch taken at `now` would have arrived had it come alone: now, less the audio of
  // its source queued after it; never before a chunk handled earlier. Chunks that came one by one get now.
  // The answer is valid until the next call.
  const std::vector<Monotonic>& arrival_times(const std::vector<AudioChunk>& batch, Monotonic now) {
    std::vector<Monotonic>& times = times_;
    times.resize(batch.size());
    std::chrono::nanoseconds later[2]{};  // per source
    for (std::size_t i = batch.size(); i-- > 0;) {
      const AudioChunk& chunk = batch[i];
      auto& after = later[index_of(chunk.source)];
      times[i] = std::max(last_at_, now - after);
      if (chunk.sample_rate != 0) {
        after += std::chrono::nanoseconds(static_cast<std::int64_t>(chunk.frames() * 1'000'000'000 / chunk.sample_rate));
      }
    }
    last_at_ = now;
    return times;
  }

  // `at`: when the chunk arrived; `taken`: when its batch was taken.
  void handle(const AudioChunk& chunk, Monotonic at, Monotonic taken) {
    // A device claiming 0 Hz gives nothing that could be timed or converted.
    if (chunk.sample_rate == 0) return;
    const double now = seconds_of(at - start_);
    const double taken_at = seconds_of(taken - start_);
    const bool microphone = chunk.source != AudioSource::System;
    SourceLine& line = lines_[index_of(chunk.source)];

    const std::uint64_t n = chunk.samples.size() / std::max<std::size_t>(1, chunk.channels);
    // The capture time of the chunk's end: its own stamp, else its arrival.
    const double end = seconds_of((chunk.captured_at != Monotonic{} ? chunk.captured_at : at) - start_);
    const double gap = std::chrono::duration<double>(kAudioGap).count();
    if (line.started && !line.holding &&
        (taken_at - line.last_taken > gap ||
         end - static_cast<double>(n) / chunk.sample_rate - line.last_end > gap)) {
      line.holding = true;
      line.lag_before = line.lag;
      line.lowest = std::numeric_limits<double>::infinity();
      line.lowest_at = taken_at;
      line.held_since = taken_at;
      line.held_seconds = 0.0;
      line.clock.restart();
    }
    const std::uint32_t rate =
        line.holding ? line.clock.current(chunk.sample_rate) : line.clock.update(chunk.sample_rate, n, now, chunk.source);
    const double length = static_cast<double>(n) / std::max<std::uint32_t>(1, rate);
    if (!line.started) {
      line.started = true;
      line.origin = end - length;
    }
    line.position += length;
    line.seconds += length;
    line.last_end = end;
    line.last_taken = taken_at;
    line.lag = end - line.origin - line.position;
    // The first chunks taken after a break may still be ones captured before it, queued while everything stopped:
    // captured right where the previous one ended, they belong before the break, and the missing time is measured
    // from the last of them.
    bool hold = line.holding;
    if (hold && line.held.empty() && line.lag - line.lag_before < kSmallestGap) {
      line.lag_before = line.lag;
      hold = false;
    }

    if (at - last_report_ >= kReportInterval) {
      base::log::info(log_targets::recorder, "audio clock: real {:.2f} s, microphone {:+.2f} s, system {:+.2f} s", now,
                      lines_[0].seconds - now, lines_[1].seconds - now);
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

    const auto duration = chunk_duration(n, chunk.sample_rate);
    if (hold) {
      if (line.held.empty()) line.held_since = taken_at;
      if (line.lag < line.lowest - kSettleStep) line.lowest_at = taken_at;
      line.lowest = std::min(line.lowest, line.lag);
      line.held.push_back(HeldChunk{mono, rate, chunk.captured_at, duration, length});
      line.held_seconds += length;
      return;
    }
    give(line, mono, rate, chunk.captured_at, duration);
  }

  // The held source's backlog has come in: its lag has not fallen for a while, or the hold has lasted long enough.
  static bool settled(const SourceLine& line, double now) {
    return now - line.lowest_at >= kSettleQuiet || now - line.held_since >= kLongestHold;
  }

  // Ends the hold of `line` at `now`: the held audio goes on, with the missing time as silence between what was
  // captured before the break and what came at the pace of real time since (the audio of the time the hold
  // lasted), and the rate measurement starts afresh.
  void release(SourceLine& line, double now) {
    double missing = line.lowest - line.lag_before;
    if (!(missing >= kSmallestGap) || line.held.empty()) missing = 0.0;
    const double before_break = line.held_seconds - std::max(0.0, now - line.held_since);
    if (!line.held.empty()) {
      base::log::info(log_targets::recorder,
                      "audio: {} break: lag {:+.3f} s before, {:+.3f} s after; {:.2f} s held, {:.2f} s of it from "
                      "before the break",
                      line.source, line.lag_before, line.lowest, line.held_seconds, std::max(0.0, before_break));
    }
    if (missing > 0.0) {
      base::log::warn(log_targets::recorder,
                      "audio: {} audio missing for {:.2f} s (the program or the capture stalled); the take and the "
                      "transcription keep that time as silence",
                      line.source, missing);
    }
    double given = 0.0;
    bool silenced = missing == 0.0;
    for (HeldChunk& held : line.held) {
      if (!silenced && given + held.seconds / 2 > before_break) {
        give_silence(line, missing);
        silenced = true;
      }
      give(line, held.mono, held.rate, held.captured_at, held.duration);
      given += held.seconds;
    }
    if (!silenced) give_silence(line, missing);
    line.position += missing;
    line.seconds += missing;
    line.lag -= missing;
    line.held.clear();
    line.held_seconds = 0.0;
    line.holding = false;
    line.clock.restart();
  }

  bool transcribed(AudioSource source) const {
    for (const auto& [feed, sender] : in_.feeds) {
      if (feed == source) return static_cast<bool>(sender);
    }
    return false;
  }

  // One chunk of audio to the take's track and the source's stream.
  void give(SourceLine& line, const std::vector<float>& mono, std::uint32_t rate, Monotonic captured_at,
            Monotonic::duration duration) {
    write_take(mono, rate, line.source != AudioSource::System, captured_at, duration);
    if (transcribed(line.source)) line.blocks.push_back(line.stream.resample(mono, rate));
  }

  // `seconds` of silence to the take's track (when it already holds audio; one that has none yet starts with
  // the silence up to its first chunk) and to the source's stream, whose blocks go out a second at a time.
  void give_silence(SourceLine& line, double seconds) {
    const bool microphone = line.source != AudioSource::System;
    write_track(microphone, seconds, [&](TrackWriter& track, TakeTracks&) -> std::expected<void, native::NativeError> {
      if (track.frames == 0) return {};
      return append_silence(track, static_cast<std::uint64_t>(std::llround(seconds * native::kTakeSampleRate)));
    });
    if (!transcribed(line.source)) return;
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

  // A chunk captured before the take began (a backlog still being drained) is left out; one of unknown capture
  // time is kept. A track whose first chunk began well after the take (a source that delivers its first fragment
  // late: a microphone waking up) starts with silence up to that chunk, so that it covers the take's whole time in
  // step with the other. The track keeps the capture time its audio reaches, for the end of the take.
  void write_take(const std::vector<float>& mono, std::uint32_t rate, bool microphone, Monotonic captured_at,
                  Monotonic::duration duration) {
    const double seconds = static_cast<double>(mono.size()) / rate;
    using Written = std::expected<void, native::NativeError>;
    write_track(microphone, seconds, [&](TrackWriter& track, TakeTracks& tracks) -> Written {
      if (captured_at != Monotonic{} && captured_at < tracks.since) return {};
      if (track.frames == 0 && captured_at != Monotonic{} && tracks.since != Monotonic{}) {
        const auto late = captured_at - duration - tracks.since;
        if (late > kLateStart) {
          const auto frames = static_cast<std::uint64_t>(std::llround(seconds_of(late) * native::kTakeSampleRate));
          BRUNQ_TRY_VOID(append_silence(track, frames));
        }
      }
      BRUNQ_TRY_VOID(append_to_track(track, mono, rate));
      if (captured_at != Monotonic{}) track.captured_until = captured_at;
      return {};
    });
  }

  AudioBridgeInputs in_;
  Monotonic start_;
  Monotonic last_report_;
  Monotonic last_level_;
  SourceLine lines_[2];  // the microphone's, the system audio's
  float window_max_ = 0.0f;
  bool silence_reported_ = false;  // the last level event was 0
  std::vector<float> mono_;  // the chunk in progress folded to mono, reused from chunk to chunk
  Monotonic last_at_{};      // the time the last batch was taken
  Monotonic taken_{};        // the time the batch in progress was taken (the end, once the capture closed)
  std::vector<Monotonic> times_;  // the arrival times of the batch in progress, reused from batch to batch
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
