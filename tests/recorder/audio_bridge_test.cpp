// The audio bridge on a thread of the test, fed through its capture channel, with a clock the test moves.
// Every transcribed chunk comes out as one block on its stream channel, so a test that has received a chunk's
// block knows that the chunk's levels, take writes and logs are done.
#include "recorder/audio_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <future>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <ostream>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "host/event_sink.h"
#include "native/recording_wav.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

using namespace std::chrono_literals;
using native::AudioChunk;
using native::AudioSource;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

AudioChunk chunk(AudioSource source, std::uint32_t rate, std::uint16_t channels, std::vector<float> samples) {
  return AudioChunk{std::move(samples), rate, channels, source};
}
AudioChunk mono(AudioSource source, std::uint32_t rate, std::size_t frames, float value) {
  return chunk(source, rate, 1, std::vector<float>(frames, value));
}

bool all_zero(const std::vector<float>& block) {
  for (float x : block)
    if (x != 0.0f) return false;
  return true;
}

void append(StreamBlock& to, const StreamBlock& block) { to.insert(to.end(), block.begin(), block.end()); }

// A steady level converted to 16 kHz keeps it, but for the filter's ringing where the audio starts after silence
// and where the stream ends: under 2 % of the level from this many samples on.
constexpr std::size_t kFilterEdge = 24;

void expect_level_between_edges(const StreamBlock& stream, float level) {
  for (std::size_t i = kFilterEdge; i + kFilterEdge < stream.size(); ++i)
    ASSERT_NEAR(stream[i], level, 0.02f * level) << i;
}

// One bridge on a thread of the test, with its channels, take tracks, events and clock.
class BridgeRig {
 public:
  ~BridgeRig() { stop(); }

  // Starts the bridge with both sources transcribed; `stream_batch_samples` as in AudioBridgeInputs.
  void start(std::size_t stream_batch_samples = 0) {
    auto [capture_tx, capture_rx] = native::make_capture_channel();
    capture_ = capture_tx;
    auto [mic_tx, mic_rx] = base::make_channel<StreamBlock>(256);
    auto [sys_tx, sys_rx] = base::make_channel<StreamBlock>(256);
    mic_ = std::move(mic_rx);
    sys_ = std::move(sys_rx);
    AudioBridgeInputs inputs{std::move(capture_rx),
                             {{AudioSource::Microphone, mic_tx}, {AudioSource::System, sys_tx}},
                             paused_,
                             muted_,
                             in_person_,
                             std::make_shared<host::EventSink>(
                                 [this](std::string_view, std::string_view event, const nlohmann::ordered_json& p) {
                                   std::lock_guard g(m_);
                                   event_times_.emplace_back(std::string(event),
                                                             static_cast<double>(elapsed_ns_.load()) / 1e9);
                                   if (event == "brunq://mic-level") {
                                     levels_.push_back(p);
                                   } else {
                                     others_.push_back(std::string(event) + " " + p.dump());
                                   }
                                 }),
                             tracks_,
                             [this] {
                               read_ns_ = elapsed_ns_.load();
                               const auto now = base_ + std::chrono::nanoseconds(read_ns_.load());
                               if (!clock_read_.exchange(true)) started_.set_value();
                               {
                                 std::lock_guard g(m_);
                                 ++clock_reads_;
                               }
                               clock_cv_.notify_all();
                               return now;
                             },
                             {},
                             stream_batch_samples,
                             // Read right after the clock, as the bridge does: the clock's reading then, plus the sleep.
                             [this] {
                               return base_.time_since_epoch() + std::chrono::nanoseconds(read_ns_.load()) +
                                      std::chrono::nanoseconds(boot_extra_ns_.load());
                             }};
    thread_ = std::thread(audio_clock_thread, std::move(inputs));
    // The bridge's start is its first reading of the clock: only then may the test move it.
    started_.get_future().wait();
  }

  // Ends the capture channel and waits for the bridge to drain it.
  void stop() {
    capture_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void at(std::chrono::nanoseconds t) { elapsed_ns_ = t.count(); }

  // Until the bridge has read its clock `n` times: once at its start, then once per wake-up, after taking
  // everything waiting.
  bool clock_read(int n) {
    std::unique_lock g(m_);
    return clock_cv_.wait_for(g, 10s, [&] { return clock_reads_ >= n; });
  }

  // Sends a chunk and answers the block it gave its stream.
  StreamBlock feed(AudioChunk c) {
    const AudioSource source = c.source;
    EXPECT_TRUE(capture_.send(std::move(c)));
    auto block = (source == AudioSource::System ? sys_ : mic_).recv();
    EXPECT_TRUE(block.has_value());
    return block.value_or(StreamBlock{});
  }

  // After stop(): what the source's stream got that no feed read, the resampler's tail at the end included.
  StreamBlock rest_of(AudioSource source) {
    StreamBlock rest;
    auto& stream = source == AudioSource::System ? sys_ : mic_;
    while (auto block = stream.recv()) rest.insert(rest.end(), block->begin(), block->end());
    return rest;
  }

  std::vector<nlohmann::ordered_json> levels() {
    std::lock_guard g(m_);
    return levels_;
  }
  // Every event but the level, as "name payload".
  std::vector<std::string> others() {
    std::lock_guard g(m_);
    return others_;
  }
  // When (seconds on the bridge's clock) each event named `name` came.
  std::vector<double> times_of(std::string_view name) {
    std::lock_guard g(m_);
    std::vector<double> out;
    for (const auto& [event, when] : event_times_)
      if (event == name) out.push_back(when);
    return out;
  }

  std::vector<std::string> lines_with(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : log_.lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  // Puts fresh take tracks in place, as a starting take does; `since` is when the take began.
  void start_take(bool system, std::chrono::steady_clock::time_point since = {}) {
    auto mic = create_track_writer(files_ / "mic.wav");
    ASSERT_TRUE(mic);
    auto guard = tracks_->lock();
    ASSERT_TRUE(guard);
    (*guard)->microphone = std::move(*mic);
    (*guard)->since = since;
    if (system) {
      auto sys = create_track_writer(files_ / "sys.wav");
      ASSERT_TRUE(sys);
      (*guard)->system = std::move(*sys);
    }
  }

  // Takes the tracks out, completes them and reads their samples back.
  std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> end_take() {
    TakeTracks taken;
    {
      auto guard = tracks_->lock();
      EXPECT_TRUE(guard);
      if (guard) taken = std::exchange(**guard, TakeTracks{});
    }
    std::pair<std::vector<std::int16_t>, std::vector<std::int16_t>> out;
    if (taken.microphone) {
      // The end writes what the resampler still holds: the file has what the track counts then.
      const std::uint64_t counted = taken.microphone->frames;
      const auto finished = finish_track(std::move(*taken.microphone));
      EXPECT_TRUE(finished);
      EXPECT_GE(finished.value_or(0), counted);
      out.first = native::read_recording_samples(files_ / "mic.wav").value();
      EXPECT_EQ(out.first.size(), finished.value_or(0));
    }
    if (taken.system) {
      // The end writes what the resampler still holds: the file has what the track counts then.
      const std::uint64_t counted = taken.system->frames;
      const auto finished = finish_track(std::move(*taken.system));
      EXPECT_TRUE(finished);
      EXPECT_GE(finished.value_or(0), counted);
      out.second = native::read_recording_samples(files_ / "sys.wav").value();
      EXPECT_EQ(out.second.size(), finished.value_or(0));
    }
    return out;
  }

  test::LogCapture log_;
  test::TempDir dir_;
  std::filesystem::path files_ = dir_.path();  // where the take's files go
  SharedFlag paused_ = std::make_shared<std::atomic<bool>>(false);
  SharedFlag muted_ = std::make_shared<std::atomic<bool>>(false);
  SharedFlag in_person_ = std::make_shared<std::atomic<bool>>(false);
  SharedTakeTracks tracks_ = std::make_shared<base::Poisonable<TakeTracks>>();
  base::Sender<AudioChunk> capture_;
  base::Receiver<StreamBlock> mic_;
  base::Receiver<StreamBlock> sys_;
  std::thread thread_;
  std::mutex m_;
  std::vector<nlohmann::ordered_json> levels_;
  std::vector<std::string> others_;
  std::vector<std::pair<std::string, double>> event_times_;
  const base::TaskClock::Monotonic base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::atomic<std::int64_t> read_ns_{0};        // the clock's last reading
  std::atomic<std::int64_t> boot_extra_ns_{0};  // how long the computer slept: boot time less the bridge's clock
  std::atomic<bool> clock_read_{false};
  std::promise<void> started_;
  std::condition_variable clock_cv_;
  int clock_reads_ = 0;  // under m_
};

class Bridge : public testing::Test, public BridgeRig {};

// ---- level

struct LevelCase {
  const char* name;
  float value;  // every sample, so the chunk's RMS is its magnitude
  double level;
};

class BridgeLevel : public Bridge, public testing::WithParamInterface<LevelCase> {};

TEST_P(BridgeLevel, MapsTheLargestRmsOntoMinus50To10Dbfs) {
  start();
  at(100ms);
  feed(mono(AudioSource::Microphone, 16000, 160, GetParam().value));
  auto events = levels();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].is_number());
  EXPECT_NEAR(events[0].get<double>(), GetParam().level, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Table, BridgeLevel,
                         testing::Values(LevelCase{"minus40", 0.01f, 0.25}, LevelCase{"minus20", 0.1f, 0.75},
                                         LevelCase{"full", 1.0f, 1.0}, LevelCase{"beyond_full", -3.0f, 1.0},
                                         LevelCase{"silence", 0.0f, 0.0}, LevelCase{"below_floor", 0.001f, 0.0},
                                         LevelCase{"minus26", 0.05f, (20 * std::log10(0.05) + 50) / 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, LevelEventsComeAtMostEvery100msWithTheWindowsLargestRms) {
  start();
  feed(mono(AudioSource::Microphone, 16000, 160, 0.1f));  // at the start: too early for an event
  at(50ms);
  feed(mono(AudioSource::Microphone, 16000, 160, 0.01f));
  EXPECT_TRUE(levels().empty());
  at(100ms);
  feed(mono(AudioSource::Microphone, 16000, 160, 0.01f));
  ASSERT_EQ(levels().size(), 1u);
  EXPECT_NEAR(levels()[0].get<double>(), 0.75, 1e-4);  // the 0.1 chunk of the window
  at(150ms);
  feed(mono(AudioSource::Microphone, 16000, 160, 0.01f));
  EXPECT_EQ(levels().size(), 1u);
  // A chunk whose RMS is not a number leaves the window as it was.
  at(200ms);
  feed(chunk(AudioSource::Microphone, 16000, 1, {0.5f, kNaN}));
  ASSERT_EQ(levels().size(), 2u);
  EXPECT_NEAR(levels()[1].get<double>(), 0.25, 1e-4);
  // System audio never gives a level.
  at(400ms);
  feed(mono(AudioSource::System, 16000, 160, 0.5f));
  EXPECT_EQ(levels().size(), 2u);
}

TEST_F(Bridge, ASilentMicrophoneReportsItsZeroOnceUntilItIsHeardAgain) {
  start();
  const std::pair<std::chrono::milliseconds, float> feeds[] = {
      {100ms, 0.0f}, {200ms, 0.0f}, {300ms, 0.001f}, {400ms, 0.1f}, {500ms, 0.0f}, {600ms, 0.0f}};
  for (const auto& [when, value] : feeds) {
    at(when);
    feed(mono(AudioSource::Microphone, 16000, 160, value));
  }
  std::vector<double> shown;
  for (const auto& l : levels()) shown.push_back(l.get<double>());
  // Below the floor (0.001) is silence too; speech is reported, and the silence after it once more.
  EXPECT_EQ(shown, (std::vector<double>{0.0, 0.75, 0.0}));
}

// ---- silencing

struct SilenceCase {
  const char* name;
  bool paused, muted, in_person;
  bool microphone_heard, system_heard;
};

class BridgeSilence : public Bridge, public testing::WithParamInterface<SilenceCase> {};

TEST_P(BridgeSilence, SilencedBlocksAreZerosOfFullLengthForTakeAndStream) {
  const SilenceCase& c = GetParam();
  *paused_ = c.paused;
  *muted_ = c.muted;
  *in_person_ = c.in_person;
  start_take(true);
  start();
  at(1s);
  StreamBlock mic = feed(mono(AudioSource::Microphone, 48000, 480, 0.5f));
  StreamBlock sys = feed(mono(AudioSource::System, 48000, 480, 0.5f));
  EXPECT_EQ(levels().size(), c.microphone_heard ? 1u : 0u);

  auto [mic_take, sys_take] = end_take();
  EXPECT_EQ(mic_take, std::vector<std::int16_t>(480, c.microphone_heard ? 16383 : 0));
  EXPECT_EQ(sys_take, std::vector<std::int16_t>(480, c.system_heard ? 16383 : 0));

  // Each stream, with what the resampler held until the end: the chunk's 10 ms at 16 kHz, exact zeros throughout
  // where silenced.
  stop();
  append(mic, rest_of(AudioSource::Microphone));
  append(sys, rest_of(AudioSource::System));
  for (const auto& [stream, heard] : {std::pair{mic, c.microphone_heard}, std::pair{sys, c.system_heard}}) {
    ASSERT_EQ(stream.size(), 160u);
    if (heard) {
      expect_level_between_edges(stream, 0.5f);
    } else {
      EXPECT_TRUE(all_zero(stream));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flags, BridgeSilence,
                         testing::Values(SilenceCase{"none", false, false, false, true, true},
                                         SilenceCase{"paused", true, false, false, false, false},
                                         SilenceCase{"muted", false, true, false, false, true},
                                         SilenceCase{"in_person", false, false, true, true, false},
                                         SilenceCase{"paused_in_person", true, false, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- mono fold and odd chunks

TEST_F(Bridge, FoldsFramesToTheirMeanDroppingAPartialFrame) {
  start();
  StreamBlock stereo = feed(chunk(AudioSource::Microphone, 16000, 2, {0.2f, 0.4f, 0.6f, 0.8f, 0.9f}));
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_FLOAT_EQ(stereo[0], 0.3f);
  EXPECT_FLOAT_EQ(stereo[1], 0.7f);
  EXPECT_EQ(feed(chunk(AudioSource::System, 16000, 0, {0.1f, -0.2f, 0.3f})), (StreamBlock{0.1f, -0.2f, 0.3f}));
  EXPECT_EQ(feed(chunk(AudioSource::System, 16000, 3, {0.1f, 0.2f})), StreamBlock{});
  EXPECT_EQ(feed(chunk(AudioSource::Microphone, 16000, 1, {})), StreamBlock{});  // empty still gives a block
}

// The fold's exact bits, for the channel counts the captures use and one more, on chunks long enough for the
// vector loops and with a tail: each frame is its samples summed from +0 in channel order (not-a-number ones left
// out), divided by the channel count. A -0 sample folds to +0; infinities and the tiniest values pass as summed.
TEST_F(Bridge, FoldsEveryFrameToTheBitsOfItsPlainMean) {
  start();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> pool{-0.0f, 0.0f, kNaN, 0.3f, -0.7f, 1.5f, inf, -inf, tiny, -tiny, 1e-30f, -0.25f, 0.1f};
  for (std::uint16_t channels : {1, 2, 3}) {
    const std::size_t frames = 37;
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = pool[(i * 7 + channels) % pool.size()];
    std::vector<std::uint32_t> expected(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) {
        const float x = samples[f * channels + c];
        if (!std::isnan(x)) sum = sum + x;
      }
      expected[f] = std::bit_cast<std::uint32_t>(channels == 1 ? sum : sum / static_cast<float>(channels));
    }
    const StreamBlock block = feed(chunk(AudioSource::Microphone, 16000, channels, samples));
    ASSERT_EQ(block.size(), frames) << channels << " channels";
    std::vector<std::uint32_t> got(frames);
    for (std::size_t f = 0; f < frames; ++f) got[f] = std::bit_cast<std::uint32_t>(block[f]);
    EXPECT_EQ(got, expected) << channels << " channels";
  }
  const StreamBlock negative_zero = feed(chunk(AudioSource::System, 16000, 2, {-0.0f, -0.0f}));
  ASSERT_EQ(negative_zero.size(), 1u);
  EXPECT_FALSE(std::signbit(negative_zero[0]));
}

TEST_F(Bridge, ANotANumberSampleBecomesSilenceInStreamAndTake) {
  start_take(false);
  start();
  StreamBlock stream = feed(chunk(AudioSource::Microphone, 48000, 1, {kNaN, 0.5f, -1.5f}));
  // Two channels, one of them not a number: the frame is the other channel's half.
  append(stream, feed(chunk(AudioSource::Microphone, 16000, 2, {kNaN, 0.5f, kNaN, kNaN})));
  auto [mic_take, sys_take] = end_take();
  stop();
  append(stream, rest_of(AudioSource::Microphone));
  // The first chunk is one sample at 16 kHz, converted: a number (a not-a-number sample in the converter would
  // spread to its every output). The stereo frames at 16 kHz follow it as they are.
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_TRUE(std::isfinite(stream[0]));
  EXPECT_LE(std::abs(stream[0]), 1.5f);
  EXPECT_EQ(StreamBlock(stream.begin() + 1, stream.end()), (StreamBlock{0.25f, 0.0f}));
  // The take copies the 48 kHz chunk and converts the two 16 kHz frames into six samples: the 0.25 of the first
  // frame rings down through the second's silence, never near full scale.
  ASSERT_EQ(mic_take.size(), 3u + 6u);
  EXPECT_EQ(std::vector<std::int16_t>(mic_take.begin(), mic_take.begin() + 3),
            (std::vector<std::int16_t>{0, 16383, -32767}));
  const auto [low, high] = std::minmax_element(mic_take.begin() + 3, mic_take.end());
  EXPECT_NEAR(*high, 8191, 0.2 * 8191);
  EXPECT_GE(*low, -0.3 * 8191);
}

TEST_F(Bridge, AChunkClaiming0HzIsSkipped) {
  start_take(false);
  start();
  ASSERT_TRUE(capture_.send(mono(AudioSource::Microphone, 0, 480, 0.5f)));
  // The next block on the stream is the next chunk's: the 0 Hz chunk gave none.
  EXPECT_EQ(feed(mono(AudioSource::Microphone, 16000, 7, 0.25f)), StreamBlock(7, 0.25f));
  feed(mono(AudioSource::Microphone, 48000, 480, 0.25f));
  auto [mic_take, sys_take] = end_take();
  // Nothing of the 0 Hz chunk's 0.5: the 16 kHz chunk's 21 samples, converted (a 0.25 that overshoots by the
  // filter's ringing where it starts and falls halfway at the rate change), then the 48 kHz chunk copied.
  ASSERT_EQ(mic_take.size(), 21u + 480u);
  for (std::size_t i = 0; i < 21; ++i) {
    EXPECT_GT(mic_take[i], 0.4 * 8191) << i;
    EXPECT_LT(mic_take[i], 1.2 * 8191) << i;
  }
  for (std::size_t i = 21; i < mic_take.size(); ++i) ASSERT_EQ(mic_take[i], 8191) << i;
}

// ---- the take

TEST_F(Bridge, TakeFilesAre48kHzMono16BitWithSamplesCutTowardZero) {
  start_take(true);
  start();
  feed(chunk(AudioSource::Microphone, 48000, 1, {0.25f, -0.25f, 1.5f, -2.0f, 0.00002f}));
  feed(mono(AudioSource::Microphone, 24000, 100, 0.0f));
  feed(mono(AudioSource::System, 44100, 441, 0.0f));
  auto [mic_take, sys_take] = end_take();
  ASSERT_GE(mic_take.size(), 5u);
  EXPECT_EQ(std::vector<std::int16_t>(mic_take.begin(), mic_take.begin() + 5),
            (std::vector<std::int16_t>{8191, -8191, 32767, -32767, 0}));
  EXPECT_NEAR(static_cast<double>(mic_take.size()), 5 + 200, 3);
  EXPECT_NEAR(static_cast<double>(sys_take.size()), 480, 2);

  std::ifstream file(dir_ / "mic.wav", std::ios::binary);
  std::array<unsigned char, 44> h{};
  file.read(reinterpret_cast<char*>(h.data()), h.size());
  auto u16 = [&](int at) { return h[at] | (h[at + 1] << 8); };
  auto u32 = [&](int at) {
    return static_cast<std::uint32_t>(u16(at)) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
  };
  EXPECT_EQ(u16(20), 1);  // integer PCM
  EXPECT_EQ(u16(22), 1);  // mono
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(u32(40), mic_take.size() * 2);
}

// A source whose first chunk came well after the take began (a microphone that delivers its first fragment a
// second late) starts its track with silence up to that chunk; one that came within a fragment, or whose capture
// time is unknown, starts with its audio.
struct LateStartCase {
  AudioSource source;
  std::optional<std::chrono::milliseconds> captured_after;  // the first chunk's end after the take's start
  std::size_t silence;                                        // 48000 Hz frames before the chunk's audio
};

class BridgeLateStart : public testing::TestWithParam<LateStartCase>, public BridgeRig {};

TEST_P(BridgeLateStart, TheTrackCoversTheTakeFromItsStart) {
  const LateStartCase& c = GetParam();
  const auto since = std::chrono::steady_clock::now();
  start_take(true, since);
  start();
  AudioChunk first = mono(c.source, 48000, 960, 0.5f);
  if (c.captured_after) first.captured_at = since + *c.captured_after;
  feed(std::move(first));
  AudioChunk second = mono(c.source, 48000, 960, 0.5f);
  if (c.captured_after) second.captured_at = since + *c.captured_after + 20ms;
  feed(std::move(second));
  stop();  // the take places its first seconds once they have all come, here at the end
  auto [mic_take, sys_take] = end_take();
  const auto& track = c.source == AudioSource::System ? sys_take : mic_take;
  ASSERT_EQ(track.size(), c.silence + 2 * 960);
  for (std::size_t i = 0; i < track.size(); ++i) {
    ASSERT_EQ(track[i], i < c.silence ? 0 : 16383) << i;
  }
  EXPECT_TRUE((c.source == AudioSource::System ? mic_take : sys_take).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeLateStart,
    testing::Values(LateStartCase{AudioSource::Microphone, 1140ms, 53760},  // 1.12 s before the chunk began
                    LateStartCase{AudioSource::System, 500ms, 23040},
                    LateStartCase{AudioSource::Microphone, 50ms, 0},  // within a fragment of the start
                    LateStartCase{AudioSource::Microphone, std::nullopt, 0}));

TEST_F(Bridge, AFailedTakeWriteStopsThatTrackWithOneWarningAndOneEvent) {
  auto full = create_track_writer("/dev/full");
  ASSERT_TRUE(full);
  start_take(true);
  {
    auto guard = tracks_->lock();
    (*guard)->microphone = std::move(*full);
  }
  start();
  // A second of 20 ms chunks of each source: the microphone's first full buffer fails to go out.
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(feed(mono(AudioSource::Microphone, 48000, 960, 0.1f)).empty());
    EXPECT_FALSE(feed(mono(AudioSource::System, 48000, 960, 0.1f)).empty());
  }
  EXPECT_EQ(lines_with("recording: audio: recording: "),
            std::vector<std::string>{
                "warn brunq_desktop_lib::recorder recording: audio: recording: No space left on device"});
  EXPECT_EQ(others(), std::vector<std::string>{
                          R"(brunq://recording-problem {"channel":"microphone","message":"audio: recording: No space )"
                          R"(left on device","take":true})"});
  auto guard = tracks_->lock();
  EXPECT_TRUE((*guard)->microphone->failing);
  EXPECT_LT((*guard)->microphone->frames, std::uint64_t{native::kTakeWriteBufferBytes});
  // The other source's track goes on whole.
  EXPECT_FALSE((*guard)->system->failing);
  EXPECT_NEAR(static_cast<double>((*guard)->system->frames), 48000, 3);
}

TEST_F(Bridge, ABrokenTakeLockStopsOnlyTheTake) {
  start_take(false);
  tracks_->poison();
  start();
  at(100ms);
  StreamBlock stream = feed(mono(AudioSource::Microphone, 48000, 480, 0.5f));
  EXPECT_EQ(levels().size(), 1u);
  EXPECT_EQ(tracks_->lock_ignoring_poison()->microphone->frames, 0u);
  // The stream had the whole chunk, what the resampler held given with the end.
  stop();
  append(stream, rest_of(AudioSource::Microphone));
  ASSERT_EQ(stream.size(), 160u);
  expect_level_between_edges(stream, 0.5f);
}

// ---- the audio clock

// ---- gaps: the program or a capture stopped

// One source's capture in a gap run: 20 ms chunks of 48000 Hz mono, captured back to back from 0 s and handed
// over two at a time, each stamped with the capture time of its end. Over [gap_from, gap_from + gap) the
// capture gives nothing; the first `kept` seconds of that stretch (what the sound server kept for a stopped
// program) come right after it, in hand-overs of half a second stamped as a capture stamps them: the last chunk
// when it is handed over, the others before it, back to back. Chunks at `markers` (capture times) are loud.
struct GapScript {
  double gap_from = 0.0;
  double gap = 0.0;
  double kept = 0.0;
  std::vector<double> markers;
  bool reopened = false;  // the audio after the gap comes on a new capture stream
};

struct GapRun {
  std::vector<std::int16_t> microphone_take;
  std::vector<std::int16_t> system_take;
  std::vector<float> microphone_stream;
  std::vector<float> system_stream;
  std::vector<std::string> rate_changes;
  std::vector<std::string> gaps_logged;
};

constexpr double kChunkSeconds = 0.02;

// Both captures through one bridge, with a take from 0 s, for `length` seconds of the bridge's clock; the
// bridge's clock stands still while neither capture hands anything over (the whole program stopped).
GapRun run_with_gaps(const GapScript& microphone, const GapScript& system, double length) {
  BridgeRig rig;
  rig.start_take(true, rig.base_);
  rig.start();
  GapRun out;
  // The streams are read as the bridge sends, so that a long silence never waits on a full channel.
  std::thread mic_reader([&] {
    while (auto block = rig.mic_.recv()) out.microphone_stream.insert(out.microphone_stream.end(), block->begin(), block->end());
  });
  std::thread sys_reader([&] {
    while (auto block = rig.sys_.recv()) out.system_stream.insert(out.system_stream.end(), block->begin(), block->end());
  });
  auto stamp = [&](double t) {
    return rig.base_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
  };
  // The chunk whose capture ends at `end` (a whole number of chunks).
  auto make = [&](AudioSource source, const GapScript& script, long end_index) {
    const double begin = double(end_index - 1) * kChunkSeconds;
    bool loud = false;
    for (double m : script.markers) loud = loud || (m >= begin - 1e-9 && m < begin + kChunkSeconds - 1e-9);
    AudioChunk c = mono(source, 48000, 960, loud ? 0.9f : 0.1f);
    c.captured_at = stamp(double(end_index) * kChunkSeconds);
    if (script.reopened && double(end_index) * kChunkSeconds > script.gap_from + script.gap) c.capture_stream = 1;
    return c;
  };
  int reads = 1;
  auto hand_over = [&](std::vector<AudioChunk> chunks, double now) {
    if (chunks.empty()) return;
    rig.at(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(now)));
    EXPECT_TRUE(rig.capture_.send_all(std::move(chunks)));
    EXPECT_TRUE(rig.clock_read(++reads));
  };
  // What the server kept of a gap, handed over at once when it ends, half a second at a time, stamped when handed
  // over.
  auto hand_over_kept = [&](AudioSource source, const GapScript& script) {
    const double gap_end = script.gap_from + script.gap;
    const long first = std::lround(script.gap_from / kChunkSeconds) + 1;
    const long last = std::lround((script.gap_from + script.kept) / kChunkSeconds);
    for (long from = first; from <= last; from += 25) {
      std::vector<AudioChunk> kept;
      const long to = std::min(last, from + 24);
      for (long i = from; i <= to; ++i) {
        AudioChunk c = make(source, script, i);
        c.captured_at = stamp(gap_end - double(to - i) * kChunkSeconds);
        kept.push_back(std::move(c));
      }
      hand_over(std::move(kept), gap_end);
    }
  };
  const long steps = std::lround(length / (2 * kChunkSeconds));
  const GapScript* scripts[2] = {&microphone, &system};
  const AudioSource sources[2] = {AudioSource::Microphone, AudioSource::System};
  bool resumed[2] = {false, false};
  for (long step = 1; step <= steps; ++step) {
    const double now = double(step) * 2 * kChunkSeconds;
    std::vector<AudioChunk> chunks;
    for (int k = 0; k < 2; ++k) {
      const GapScript& script = *scripts[k];
      const double gap_end = script.gap_from + script.gap;
      for (long end = 2 * step - 1; end <= 2 * step; ++end) {
        const double t = double(end) * kChunkSeconds;
        if (script.gap > 0 && t > script.gap_from + 1e-9 && t < gap_end + 1e-9) continue;
        if (script.gap > 0 && !resumed[k] && t > gap_end) {
          resumed[k] = true;
          hand_over_kept(sources[k], script);
        }
        chunks.push_back(make(sources[k], script, end));
      }
    }
    hand_over(std::move(chunks), now);
  }
  rig.stop();
  mic_reader.join();
  sys_reader.join();
  std::tie(out.microphone_take, out.system_take) = rig.end_take();
  out.rate_changes = rig.lines_with("delivers");
  out.gaps_logged = rig.lines_with("audio missing for");
  return out;
}

// Where the loud chunks begin in a track or a stream, in seconds (a loud stretch counts once).
template <typename Sample>
std::vector<double> loud_at(const std::vector<Sample>& samples, double rate, double threshold) {
  std::vector<double> at;
  bool in_loud = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool loud = static_cast<double>(samples[i]) > threshold;
    if (loud && !in_loud) at.push_back(static_cast<double>(i) / rate);
    in_loud = loud;
  }
  return at;
}

void expect_times(const std::vector<double>& found, const std::vector<double>& expected, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.05) << i;
}

// The take places its first seconds once they have come; a take that ends before asks the bridge for what waits,
// and gets it at the bridge's next wake-up, in place. Without the ask the track would still be empty.
TEST_F(Bridge, ATakeThatEndsGetsTheAudioThatWaitsForItsPlace) {
  start_take(false, base_);
  start();
  for (int k = 1; k <= 50; ++k) {  // a second of 20 ms chunks, each taken as its capture ends
    at(20ms * k);
    AudioChunk c = mono(AudioSource::Microphone, 48000, 960, k == 25 ? 0.9f : 0.1f);
    c.captured_at = base_ + 20ms * k;
    feed(std::move(c));
  }
  EXPECT_EQ(tracks_->lock_ignoring_poison()->microphone->frames, 0u) << "the start still waits";
  auto [wanted, placed] = base::make_channel<std::monostate>(1);
  tracks_->lock_ignoring_poison()->placing_wanted = std::move(wanted);
  at(1020ms);
  AudioChunk last = mono(AudioSource::Microphone, 48000, 960, 0.1f);
  last.captured_at = base_ + 1020ms;
  feed(std::move(last));
  EXPECT_TRUE(placed.recv_for(10s).has_value());
  const auto track = end_take().first;
  EXPECT_EQ(track.size(), 51u * 960);
  expect_times(loud_at(track, 48000, 20000), {0.48}, "track");
}

// The whole program stopped (SIGSTOP, a frozen cgroup, a paused machine) for `freeze` seconds, 6 s into the
// recording: the microphone's server kept up to 10 s for it, the idle system audio nothing. Every track and
// stream lasts the recording's time; each loud chunk stays at its capture time, the one the microphone's server
// kept included; no rate is taken for the device's, and the missing audio is logged once per source.
class BridgeFreeze : public testing::TestWithParam<double> {};

TEST_P(BridgeFreeze, TheFrozenTimeIsAGapNotASlowDevice) {
  const double freeze = GetParam();
  const double resumed = 6.0 + freeze;
  const double kept = std::min(freeze, 10.0);
  GapScript microphone{6.0, freeze, kept, {3.0, resumed + 5.0}};
  if (kept >= 0.4) microphone.markers.insert(microphone.markers.begin() + 1, 6.2);
  const GapScript system{6.0, freeze, 0.0, {3.0, resumed + 5.0}};
  const double length = resumed + 45.0;  // long enough for the fit to measure the line after the freeze
  const GapRun run = run_with_gaps(microphone, system, length);

  EXPECT_TRUE(run.rate_changes.empty()) << run.rate_changes.front();
  for (const auto* track : {&run.microphone_take, &run.system_take})
    EXPECT_NEAR(static_cast<double>(track->size()) / 48000, length, 0.05);
  for (const auto* stream : {&run.microphone_stream, &run.system_stream})
    EXPECT_NEAR(static_cast<double>(stream->size()) / kStreamSampleRate, length, 0.05);
  expect_times(loud_at(run.microphone_take, 48000, 20000), microphone.markers, "microphone track");
  expect_times(loud_at(run.system_take, 48000, 20000), system.markers, "system track");
  expect_times(loud_at(run.microphone_stream, kStreamSampleRate, 0.5), microphone.markers, "microphone stream");
  expect_times(loud_at(run.system_stream, kStreamSampleRate, 0.5), system.markers, "system stream");
  // The microphone lost what its server could not keep; the system audio all of the frozen time.
  EXPECT_EQ(run.gaps_logged.size(), freeze - kept >= 0.1 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Seconds, BridgeFreeze, testing::Values(0.52, 5.0, 10.0, 15.0, 40.0, 120.0),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param * 100)) + "cs"; });

// One capture lost for 20 s and reopened (its chunks come back on a new capture stream with their capture times,
// nothing kept) while the other goes on: only its track and stream get the gap, once, as silence; the audio after
// it stays in place (in the stream once the gap is padded, a second after the reopening).
TEST(BridgeGap, AReopenedCaptureIsPaddedForItsGapWhileTheOtherFlows) {
  const GapScript microphone{4.0, 20.0, 0.0, {2.0, 26.0}, true};
  const GapScript system{0.0, 0.0, 0.0, {2.0, 10.0, 26.0}};
  const GapRun run = run_with_gaps(microphone, system, 30.0);
  EXPECT_TRUE(run.rate_changes.empty()) << run.rate_changes.front();
  for (const auto* track : {&run.microphone_take, &run.system_take})
    EXPECT_NEAR(static_cast<double>(track->size()) / 48000, 30.0, 0.05);
  for (const auto* stream : {&run.microphone_stream, &run.system_stream})
    EXPECT_NEAR(static_cast<double>(stream->size()) / kStreamSampleRate, 30.0, 0.05);
  expect_times(loud_at(run.microphone_take, 48000, 20000), microphone.markers, "microphone track");
  expect_times(loud_at(run.system_take, 48000, 20000), system.markers, "system track");
  expect_times(loud_at(run.microphone_stream, kStreamSampleRate, 0.5), microphone.markers, "microphone stream");
  EXPECT_EQ(run.gaps_logged.size(), 1u);
}

// ---- the break rule: one microphone on the task clock

// A run of 20 ms chunks in a hand-over: their captures are stamped as ending at `first_end`, `first_end` + 0.02,
// …; `true_begin` is when the first of them really began (later than its stamp says for the backlog a stopped
// program's sound server kept, which is stamped as it is handed over). Chunks really captured at a marker are
// loud.
struct BreakRun {
  double first_end;
  int chunks;
  double true_begin;
};
struct BreakHandOver {
  double at;  // the bridge's clock when it is taken
  std::vector<BreakRun> runs;
};

// Hand-overs of two chunks over the captures ending in (from, to], each taken `late` seconds after its capture.
std::vector<BreakHandOver> steady(double from, double to, double late = 0.0) {
  std::vector<BreakHandOver> out;
  for (long k = 1; from + double(k) * 2 * kChunkSeconds <= to + 1e-9; ++k) {
    const double end = from + double(k) * 2 * kChunkSeconds;
    out.push_back({end + late, {{end - kChunkSeconds, 2, end - 2 * kChunkSeconds}}});
  }
  return out;
}

std::vector<BreakHandOver> script(std::initializer_list<std::vector<BreakHandOver>> parts) {
  std::vector<BreakHandOver> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct BreakCase {
  const char* name;
  std::vector<BreakHandOver> hand_overs;
  double length;                // the capture time the last chunk ends at: the track's length
  std::vector<double> markers;  // true capture times of loud chunks: where they must be in track and stream
  std::size_t gaps_logged;
  std::size_t left_out = 0;     // bursts left out as standing for time already given
  // Chunks really captured in [fill_from, fill_to) are silence the capture filled in (nothing came for them).
  double fill_from = 0.0;
  double fill_to = 0.0;
  bool stream_placed = true;  // the stream keeps the chunks at their capture times too
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class BridgeBreak : public testing::TestWithParam<BreakCase>, public BridgeRig {};

TEST_P(BridgeBreak, TheTrackAndTheStreamKeepEveryChunkAtItsCaptureTime) {
  const BreakCase& c = GetParam();
  start_take(false, base_);
  start();
  std::vector<float> stream;
  std::thread reader([&] {
    while (auto block = mic_.recv()) stream.insert(stream.end(), block->begin(), block->end());
  });
  auto point = [&](double t) {
    return base_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
  };
  int reads = 1;
  for (const BreakHandOver& hand_over : c.hand_overs) {
    std::vector<AudioChunk> chunks;
    for (const BreakRun& run : hand_over.runs) {
      for (int i = 0; i < run.chunks; ++i) {
        const double begin = run.true_begin + double(i) * kChunkSeconds;
        bool loud = false;
        for (double m : c.markers) loud = loud || (m >= begin - 1e-9 && m < begin + kChunkSeconds - 1e-9);
        AudioChunk chunk = mono(AudioSource::Microphone, 48000, 960, loud ? 0.9f : 0.1f);
        chunk.captured_at = point(run.first_end + double(i) * kChunkSeconds);
        if (begin >= c.fill_from - 1e-9 && begin < c.fill_to - 1e-9) chunk.filled = 960;
        chunks.push_back(std::move(chunk));
      }
    }
    at(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(hand_over.at)));
    ASSERT_TRUE(capture_.send_all(std::move(chunks)));
    ASSERT_TRUE(clock_read(++reads));
  }
  stop();
  reader.join();
  const auto track = end_take().first;
  EXPECT_NEAR(static_cast<double>(track.size()) / 48000, c.length, 0.03);
  expect_times(loud_at(track, 48000, 20000), c.markers, "track");
  if (c.stream_placed) {
    EXPECT_NEAR(static_cast<double>(stream.size()) / kStreamSampleRate, c.length, 0.03);
    expect_times(loud_at(stream, kStreamSampleRate, 0.5), c.markers, "stream");
  }
  EXPECT_EQ(lines_with("audio missing for").size(), c.gaps_logged);
  EXPECT_EQ(lines_with("left out").size(), c.left_out);
}

// A backlog handed over `step` seconds apart, `each` seconds of audio a time, in capture order from `from`
// (capture time) until it has caught up with real time; every hand-over stamped as a capture stamps it, its last
// chunk at the hand-over. Answers the hand-overs and sets `caught_up` to the capture time reached.
std::vector<BreakHandOver> trickle(double at, double from, double step, double each, double& caught_up) {
  std::vector<BreakHandOver> out;
  double next = from;
  for (double t = at;; t += step) {
    const bool last = next + each >= t - 1e-9;
    const double to = last ? t : next + each;
    const int n = static_cast<int>(std::lround((to - next) / kChunkSeconds));
    out.push_back({t, {{t - double(n - 1) * kChunkSeconds, n, next}}});
    next += double(n) * kChunkSeconds;
    if (last) break;
  }
  caught_up = next;
  return out;
}

double g_caught_up = 0.0;

// Hand-overs of two chunks over the captures ending in (0, to], each handed over and stamped `late` after its
// capture, then at `to` + `late` one hand-over of what was captured since, stamped back to back.
std::vector<BreakHandOver> late_hand_overs(double to, double late) {
  std::vector<BreakHandOver> out;
  for (const BreakHandOver& h : steady(0, to)) {
    const BreakRun& run = h.runs.front();
    out.push_back({h.at + late, {{run.first_end + late, run.chunks, run.true_begin}}});
  }
  const int n = static_cast<int>(std::lround(late / kChunkSeconds));
  out.push_back({to + late, {{to + late - double(n - 1) * kChunkSeconds, n, to}}});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeBreak,
    testing::Values(
        // The program stopped for 1 s and the server kept nothing: 1 s of silence where it stopped.
        BreakCase{"stalled", script({steady(0, 2), steady(3, 5)}), 5.0, {1.0, 3.5}, 1},
        // Taken on time throughout, but the capture's stamps jump: a capture handed over 0.5 s late was reopened
        // and the new one hands over at once, so the 0.52 s in between were never captured.
        BreakCase{"capture_jump", script({steady(0, 2, 0.5), steady(2.52, 5)}), 5.0, {1.0, 3.5}, 1},
        // Only the bridge stopped: the captures went on and everything came in at once, stamped when captured.
        BreakCase{"bridge_stalled",
                  script({steady(0, 2), {{3.0, {{2.02, 50, 2.0}}}}, steady(3, 5)}),
                  5.0,
                  {1.0, 2.5, 3.5},
                  0},
        // A chunk captured just before the program stopped still waited for the bridge when it stopped; it is
        // taken with the first audio after the 1 s stop, which is still padded whole.
        BreakCase{"queued_before_the_stop",
                  script({steady(0, 1.96), {{3.04, {{1.98, 2, 1.96}, {3.02, 2, 3.0}}}}, steady(3.04, 5)}),
                  5.0,
                  {1.0, 1.96, 3.5},
                  1},
        // Stopped 2 s; the server kept the first 0.5 s, handed over at the resume and stamped then. The silence
        // goes between that backlog and the audio captured after the resume, which is held with it a while.
        BreakCase{"kept_backlog",
                  script({steady(0, 2), {{4.0, {{3.52, 25, 2.0}}}}, steady(4, 6)}),
                  6.0,
                  {1.0, 2.4, 4.1, 5.0},
                  1},
        // Both: a queued chunk from before the stop, then the kept backlog, then the audio after the resume.
        BreakCase{"queued_then_kept_backlog",
                  script({steady(0, 1.96), {{4.0, {{1.98, 2, 1.96}, {3.52, 25, 2.0}}}}, steady(4, 6)}),
                  6.0,
                  {1.0, 1.96, 2.4, 4.1, 5.0},
                  1},
        // The same with the queued chunk taken alone, a moment before the backlog.
        BreakCase{"queued_alone_then_kept_backlog",
                  script({steady(0, 1.96), {{4.0, {{1.98, 2, 1.96}}}}, {{4.2, {{3.72, 25, 2.0}}}}, steady(4.2, 6)}),
                  6.0,
                  {1.0, 1.96, 2.4, 4.3, 5.0},
                  1},
        // Stopped 2 s with everything kept, which then trickles in on a busy computer: half a second of it every
        // 0.4 s, until it has caught up. Nothing is missing, and nothing is padded.
        BreakCase{"trickled_backlog",
                  script({steady(0, 2), trickle(4.0, 2.0, 0.4, 0.5, g_caught_up), steady(g_caught_up, 14)}),
                  14.0,
                  {1.0, 2.5, 5.0, 12.0},
                  0},
        // A suspend of 90 s: the first batch after the resume still holds chunks stamped before it, with the old
        // lag, and the audio captured after it. The suspend is padded once, between the two.
        BreakCase{"suspend_first_batch_with_the_old_lag",
                  script({steady(0, 1.96), {{92.04, {{1.98, 2, 1.96}, {92.02, 2, 92.0}}}}, steady(92.04, 95)}),
                  95.0,
                  {1.0, 1.96, 93.5},
                  1},
        // A server under load holds 0.3 s back, then hands it over with the audio after it, stamped late by that
        // much; it catches up at the next hand-over. Audio that merely came late is not padded.
        BreakCase{"held_back_by_a_busy_server",
                  script({steady(0, 2), {{2.66, {{2.66 - 17 * kChunkSeconds, 18, 2.0}}}},
                          {{2.70, {{2.70 - 16 * kChunkSeconds, 17, 2.36}}}}, steady(2.70, 5)}),
                  5.0,
                  {1.0, 2.2, 3.5},
                  0},
        // The output was filled with silence while its server stalled (stamped as they came, from 1 s into the
        // stall), and on its return the server hands over the 2 s it kept, stamped as handed over, then what plays.
        // The kept audio stands for time already given: it is left out, once, and what plays after the return
        // stays in place.
        BreakCase{"burst_for_time_already_filled",
                  script({steady(0, 6), {{6.04, {{6.04 - 99 * kChunkSeconds, 100, 2.0}, {6.02, 2, 6.0}}}},
                          steady(6.04, 8)}),
                  8.0,
                  {1.0, 7.0},
                  0,
                  1,
                  3.0,
                  6.0},
        // The same burst in four pieces, each with what played since: left out piece by piece, told once.
        BreakCase{"burst_in_pieces",
                  script({steady(0, 6),
                          {{6.04, {{6.04 - 26 * kChunkSeconds, 25, 2.0}, {6.02, 2, 6.0}}},
                           {6.08, {{6.08 - 26 * kChunkSeconds, 25, 2.5}, {6.06, 2, 6.04}}},
                           {6.12, {{6.12 - 26 * kChunkSeconds, 25, 3.0}, {6.10, 2, 6.08}}},
                           {6.16, {{6.16 - 26 * kChunkSeconds, 25, 3.5}, {6.14, 2, 6.12}}}},
                          steady(6.16, 10)}),
                  10.0,
                  {1.0, 7.0},
                  0,
                  1,
                  3.0,
                  6.0},
        // The same burst in two pieces, the second of 0.16 s: less than a jittery stamp is taken for audio
        // already given on its own, but it comes on the heels of the first, and is left out with it.
        BreakCase{"burst_with_a_small_last_piece",
                  script({steady(0, 6),
                          {{6.04, {{6.04 - 93 * kChunkSeconds, 92, 2.0}, {6.02, 2, 6.0}}},
                           {6.08, {{6.08 - 9 * kChunkSeconds, 8, 3.84}, {6.06, 2, 6.04}}}},
                          steady(6.08, 10)}),
                  10.0,
                  {1.0, 7.0},
                  0,
                  1,
                  3.0,
                  6.0},
        // A late start: the first 2.5 s handed over 0.6 s late (stamped so), then all at once. The take's start
        // is placed from the lowest stamps of its first seconds: nothing is padded, nothing left out, every chunk
        // in place from the first on.
        BreakCase{"late_start_by_0_6_s", script({late_hand_overs(2.48, 0.6), steady(3.08, 20)}), 20.0,
                  {0.5, 2.0, 2.8, 15.0}, 0, 0},
        BreakCase{"late_start_by_0_3_s", script({late_hand_overs(3.0, 0.32), steady(3.32, 20)}), 20.0,
                  {0.5, 2.0, 3.1, 15.0}, 0, 0},
        // Late for longer than the take's start waits: the level comes down after the start was placed. Nothing
        // is left out for it (no time was given as silence); the steering takes the track's 0.3 s back. (The
        // stream, which started at once with no silence before it, comes out that much short.)
        BreakCase{"late_longer_than_the_start_waits", script({late_hand_overs(6.0, 0.32), steady(6.32, 40)}), 40.0,
                  {30.0, 38.0}, 0, 0, 0.0, 0.0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The take's disk fills 5 s into the take and gets room again at 6.5 s: the tracks come out the take's length, as
// in a run whose disk never filled, with silence where nothing could be written and the audio before and after
// in place. The pages are told once that each track's audio is no longer saved and once that it is saved again;
// the writes are tried again once a second, so the tracks come back at the second try, not as soon as there is
// room.
struct FullDiskRun {
  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> system;
  std::vector<std::string> events;
  std::vector<double> saved_again_at;
  std::size_t warnings = 0;
};

FullDiskRun run_on_small_disk(bool fill) {
  FullDiskRun out;
  test::SmallDisk disk(2 << 20);
  if (!disk.mounted()) {
    ADD_FAILURE() << disk.error();
    return out;
  }
  BridgeRig rig;
  rig.files_ = disk.path();
  rig.start_take(true, rig.base_);
  rig.start();
  std::thread reader([&] {
    while (rig.mic_.recv()) {
    }
  });
  std::thread sys_reader([&] {
    while (rig.sys_.recv()) {
    }
  });
  int reads = 1;
  // The take places its first seconds once they have come (4 s), then each chunk as it comes: the disk fills once
  // the take's writes keep up.
  for (int k = 1; k <= 400; ++k) {  // 8 s of 20 ms chunks, each taken as its capture ends
    const auto now = std::chrono::milliseconds(20 * k);
    if (fill && k == 251) {
      EXPECT_TRUE(disk.fill());
    }
    if (fill && k == 326) disk.make_room();
    // Every chunk its own value, so that a sample out of place shows.
    const float value = 0.05f + 0.005f * static_cast<float>(k % 100);
    std::vector<AudioChunk> chunks;
    for (AudioSource source : {AudioSource::Microphone, AudioSource::System}) {
      AudioChunk c = mono(source, 48000, 960, source == AudioSource::System ? -value : value);
      c.captured_at = rig.base_ + now;
      chunks.push_back(std::move(c));
    }
    rig.at(now);
    EXPECT_TRUE(rig.capture_.send_all(std::move(chunks)));
    EXPECT_TRUE(rig.clock_read(++reads));
  }
  rig.stop();
  reader.join();
  sys_reader.join();
  std::tie(out.microphone, out.system) = rig.end_take();
  out.events = rig.others();
  out.saved_again_at = rig.times_of(kTakeSavedAgainEvent);
  out.warnings = rig.lines_with("No space left on device").size();
  return out;
}

TEST(BridgeFullDisk, TheTracksGoOnOnTheTakesTimeOnceThereIsRoomAgain) {
  const FullDiskRun control = run_on_small_disk(false);
  ASSERT_EQ(control.microphone.size(), 8u * 48000);
  ASSERT_EQ(control.system.size(), 8u * 48000);
  EXPECT_TRUE(control.events.empty());

  const FullDiskRun full = run_on_small_disk(true);
  for (const auto& [track, kept] :
       {std::pair{&full.microphone, &control.microphone}, {&full.system, &control.system}}) {
    ASSERT_EQ(track->size(), kept->size());
    // Where the two differ: one stretch, silent, from the fill (less what the writer had taken before it) to the
    // second try after the room came back.
    std::size_t first = 0;
    while (first < track->size() && (*track)[first] == (*kept)[first]) ++first;
    std::size_t end = track->size();
    while (end > first && (*track)[end - 1] == (*kept)[end - 1]) --end;
    EXPECT_GE(first, 5u * 48000);
    EXPECT_LE(first, 5u * 48000 + 960 + native::kTakeWriteBufferBytes / 2);
    EXPECT_GE(end, std::size_t{331200});  // 6.9 s
    EXPECT_LE(end, std::size_t{345600});  // 7.2 s
    for (std::size_t i = first; i < end; ++i) ASSERT_EQ((*track)[i], 0) << i;
  }
  const std::string full_disk = R"("message":"audio: recording: No space left on device","take":true})";
  EXPECT_EQ(full.events, (std::vector<std::string>{
                             R"(brunq://recording-problem {"channel":"microphone",)" + full_disk,
                             R"(brunq://recording-problem {"channel":"system",)" + full_disk,
                             R"(brunq://take-saved-again {"channel":"microphone"})",
                             R"(brunq://take-saved-again {"channel":"system"})"}));
  EXPECT_EQ(full.warnings, 2u);
  ASSERT_EQ(full.saved_again_at.size(), 2u);
  for (double at : full.saved_again_at) {
    EXPECT_GE(at, 6.9);
    EXPECT_LE(at, 7.2);
  }
}

// ---- devices with clocks of their own

// One or two devices on clocks of their own, each claiming 48000 Hz, for `seconds` of real time, with a take from
// 0 s. A device delivers `rate` frames a real second in 20 ms chunks (960 frames); its capture hands over every
// 40 ms what is complete, late by up to `jitter` (the same pseudo-random lateness in every run), and stamps each
// chunk as a capture does: the hand-over, less the audio after it at the claimed rate. Every `pause_every`
// seconds the hand-overs stop for `pause` (a sound server that holds the audio back) and the next one brings all
// of it. Chunks whose true capture covers a click are loud.
struct DeviceScript {
  const char* name;
  double microphone_rate;
  double system_rate;  // 0: no system audio
  double seconds;
  double jitter = 0.0;
  double pause_every = 0.0;
  double pause = 0.0;
  // Seconds without any capture for the microphone in [gap_from, gap_from + gap): a gap, nothing kept.
  double gap_from = 0.0;
  double gap = 0.0;
  // Clicks before this are allowed 0.2 s: a device far off its claimed rate is caught up with by then.
  double caught_up = 0.0;
  // A busy computer: from `late_every` s on, every `late_every` s, both captures hand over `late_by` late for
  // `late_for` s (their stamps as late), then all they have at once.
  double late_every = 0.0;
  double late_for = 0.0;
  double late_by = 0.0;
  // At `change_at` the microphone becomes another device of `change_rate` on a new capture stream, which starts
  // `change_gap` s later.
  double change_at = 0.0;
  double change_rate = 0.0;
  double change_gap = 0.0;
  // The computer sleeps from `suspend_at` for `suspend_for` s: the monotonic clock and the devices stand still,
  // the boot time goes on; the devices go on afterwards on the same capture streams.
  double suspend_at = 0.0;
  double suspend_for = 0.0;
  // The microphone's rate glides evenly from `microphone_rate` to this over the run (0: it keeps its rate).
  double glide_to = 0.0;
};
void PrintTo(const DeviceScript& c, std::ostream* os) { *os << c.name; }

struct DeviceRun {
  std::vector<std::int16_t> microphone_take;
  std::vector<std::int16_t> system_take;
  std::vector<double> clicks;  // true times, of clicks a device captured
  std::vector<std::pair<double, std::string>> rates_logged;  // with the real time, to a second, they came by
  std::vector<std::string> padded;
  std::vector<std::string> left_out;
};

// One simulated device: its chunks' true capture times.
struct SimDevice {
  AudioSource source;
  double rate;          // frames a second at its origin
  double glide = 0.0;   // frames a second gained per second
  double origin = 0.0;  // the real time of its frame 0
  long next = 0;        // its next chunk, counted from the origin
  std::uint32_t stream = 0;
  bool slept = false;   // it stood still for the computer's sleep
  // The real time its chunk `i` ends at.
  double end_of(long i) const {
    const double frames = 960.0 * double(i + 1);
    if (glide == 0.0) return origin + frames / rate;
    return origin + (-rate + std::sqrt(rate * rate + 2 * glide * frames)) / glide;
  }
  double begin_of(long i) const { return i == 0 ? origin : end_of(i - 1); }

  // The chunks it finished by real time `now` (those `captured` says were captured), loud where a click falls;
  // becoming the script's other device at its change, and standing still while the computer sleeps.
  template <typename Captured>
  std::vector<AudioChunk> chunks_until(double now, const DeviceScript& script, const Captured& captured,
                                       const std::vector<double>& clicks) {
    std::vector<AudioChunk> mine;
    for (;; ++next) {
      if (source == AudioSource::Microphone && script.change_rate > 0 && stream == 0 &&
          begin_of(next) >= script.change_at) {
        *this = SimDevice{source, script.change_rate, 0.0, script.change_at + script.change_gap, 0, 1, slept};
      }
      if (script.suspend_for > 0 && !slept && begin_of(next) >= script.suspend_at) {
        origin += script.suspend_at + script.suspend_for - begin_of(next);  // it stood still while the computer slept
        slept = true;
      }
      const double begin = begin_of(next);
      const double end = end_of(next);
      if (end > now + 1e-9) break;
      if (source == AudioSource::Microphone && !captured(begin)) continue;
      bool loud = false;
      for (double c : clicks) loud = loud || (c >= begin && c < end);
      AudioChunk c = mono(source, 48000, 960, loud ? 0.9f : 0.1f);
      c.capture_stream = stream;
      mine.push_back(std::move(c));
    }
    return mine;
  }
};

DeviceRun run_devices(const DeviceScript& script) {
  BridgeRig rig;
  rig.start_take(script.system_rate > 0, rig.base_);
  rig.start();
  std::thread mic_reader([&] {
    while (rig.mic_.recv()) {
    }
  });
  std::thread sys_reader([&] {
    while (rig.sys_.recv()) {
    }
  });
  DeviceRun out;
  const double resumed = script.suspend_at + script.suspend_for;
  auto captured = [&](double t) {
    const bool in_gap = script.gap > 0 && t >= script.gap_from && t < script.gap_from + script.gap;
    const bool in_change = script.change_rate > 0 && t >= script.change_at && t < script.change_at + script.change_gap;
    const bool asleep = script.suspend_for > 0 && t >= script.suspend_at && t < resumed;
    return !in_gap && !in_change && !asleep;
  };
  std::vector<double> all_clicks;
  for (double t = 5.0; t < script.seconds - 1.0; t += 7.3) all_clicks.push_back(t);
  for (double c : all_clicks)
    if (captured(c) && captured(c + 0.05)) out.clicks.push_back(c);
  auto point = [&](double t) {
    return rig.base_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(t));
  };
  std::vector<SimDevice> devices{{AudioSource::Microphone, script.microphone_rate,
                                  script.glide_to > 0 ? (script.glide_to - script.microphone_rate) / script.seconds
                                                      : 0.0}};
  if (script.system_rate > 0) devices.push_back({AudioSource::System, script.system_rate});
  std::uint32_t lcg = 12345;
  auto lateness = [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return script.jitter * double(lcg >> 8) / double(1u << 24);
  };
  int reads = 1;
  double last_handed = 0.0;
  std::size_t lines_seen = 0;
  for (long tick = 1; double(tick) * 0.04 <= script.seconds + 1e-9; ++tick) {
    const double now = double(tick) * 0.04;  // real time
    if (script.suspend_for > 0 && now > script.suspend_at && now < resumed) continue;
    if (script.pause_every > 0 && std::fmod(now, script.pause_every) < script.pause) continue;
    const double slept = script.suspend_for > 0 && now >= resumed ? script.suspend_for : 0.0;
    double late = lateness();
    if (script.late_every > 0 && now >= script.late_every && std::fmod(now, script.late_every) < script.late_for)
      late += script.late_by;
    const double handed = now - slept + late;  // on the monotonic clock
    if (handed < last_handed) continue;  // still catching up: the next hand-over brings it
    last_handed = handed;
    std::vector<AudioChunk> chunks;
    for (SimDevice& d : devices) {
      std::vector<AudioChunk> mine = d.chunks_until(now, script, captured, all_clicks);
      for (std::size_t i = 0; i < mine.size(); ++i) {
        mine[i].captured_at = point(handed - double(mine.size() - 1 - i) * 0.02);
        chunks.push_back(std::move(mine[i]));
      }
    }
    if (chunks.empty()) continue;
    rig.boot_extra_ns_ = static_cast<std::int64_t>(slept * 1e9);
    rig.at(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(handed)));
    EXPECT_TRUE(rig.capture_.send_all(std::move(chunks)));
    EXPECT_TRUE(rig.clock_read(++reads));
    if (tick % 25 == 0) {
      const std::vector<std::string> lines = rig.lines_with("delivers");
      for (; lines_seen < lines.size(); ++lines_seen) out.rates_logged.emplace_back(now, lines[lines_seen]);
    }
  }
  rig.stop();
  mic_reader.join();
  sys_reader.join();
  std::tie(out.microphone_take, out.system_take) = rig.end_take();
  const std::vector<std::string> lines = rig.lines_with("delivers");
  for (; lines_seen < lines.size(); ++lines_seen) out.rates_logged.emplace_back(script.seconds, lines[lines_seen]);
  out.padded = rig.lines_with("audio missing for");
  out.left_out = rig.lines_with("left out");
  return out;
}

// The rate a "delivers N Hz, not 48000" line names.
double logged_rate(const std::string& line) {
  const auto at = line.find("delivers ");
  if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[at + 9]))) return 0.0;
  return std::stod(line.substr(at + 9));
}

class BridgeDevice : public testing::TestWithParam<DeviceScript> {};

// Every click stays within 60 ms of its true time in each track, the tracks last the real time, and every rate
// the bridge takes for a device's is within 0.2 % of it; a device on the computer's clock gets no rate of its
// own, and nothing is padded or left out where nothing was lost.
TEST_P(BridgeDevice, EveryTrackKeepsTheRealTimeWhateverTheDevicesClock) {
  const DeviceScript& c = GetParam();
  const DeviceRun run = run_devices(c);
  std::vector<std::pair<const std::vector<std::int16_t>*, double>> tracks{{&run.microphone_take, c.microphone_rate}};
  if (c.system_rate > 0) tracks.emplace_back(&run.system_take, c.system_rate);
  std::vector<std::vector<double>> found;
  for (const auto& [track, rate] : tracks) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(static_cast<double>(track->size()) / 48000, c.seconds, 0.06);
    found.push_back(loud_at(*track, 48000, 20000));
    ASSERT_EQ(found.back().size(), run.clicks.size());
    for (std::size_t i = 0; i < run.clicks.size(); ++i)
      EXPECT_NEAR(found.back()[i], run.clicks[i], run.clicks[i] < c.caught_up ? 0.2 : 0.06) << i;
  }
  if (found.size() == 2) {
    for (std::size_t i = 0; i < run.clicks.size(); ++i) EXPECT_NEAR(found[0][i], found[1][i], 0.06) << i;
  }
  for (const auto& [when, line] : run.rates_logged) {
    const double rate = logged_rate(line);
    if (rate == 0.0) continue;  // "delivers its claimed 48000 Hz again"
    const bool microphone = line.find("Microphone") != std::string::npos;
    const double truth = microphone ? c.microphone_rate : c.system_rate;
    EXPECT_NEAR(rate / truth, 1.0, 0.002) << line;
  }
  // A device off its claimed rate by 0.05 % or more has its rate found.
  for (const auto& [source, rate] : {std::pair{"Microphone", c.microphone_rate}, {"System", c.system_rate}}) {
    if (rate == 0.0 || std::abs(rate / 48000 - 1) < 5e-4) continue;
    bool found_rate = false;
    for (const auto& [when, line] : run.rates_logged) found_rate = found_rate || line.find(source) != std::string::npos;
    EXPECT_TRUE(found_rate) << source << " at " << rate << " Hz";
  }
  for (double rate : {c.microphone_rate, c.system_rate}) {
    if (rate == 48000.0) {
      for (const auto& [when, line] : run.rates_logged) {
        const bool microphone = line.find("Microphone") != std::string::npos;
        EXPECT_NE(microphone ? c.microphone_rate : c.system_rate, 48000.0) << line;
      }
    }
  }
  if (c.gap == 0.0) {
    EXPECT_TRUE(run.padded.empty()) << run.padded.front();
  } else {
    EXPECT_EQ(run.padded.size(), 1u);
  }
  EXPECT_TRUE(run.left_out.empty()) << run.left_out.front();
}

INSTANTIATE_TEST_SUITE_P(
    Devices, BridgeDevice,
    testing::Values(DeviceScript{"fast_half_percent", 48240, 48240, 600},
                    DeviceScript{"fast_tenth_percent", 48048, 48048, 300, 0.015},
                    DeviceScript{"slow_tenth_percent", 47952, 47952, 300, 0.015},
                    DeviceScript{"microphone_fast_beside_nominal_speakers", 48144, 48000, 300, 0.015},
                    DeviceScript{"slow_two_percent", 47000, 0, 120, 0.0, 0.0, 0.0, 0.0, 0.0, 30.0},
                    // A server that holds the audio back 0.18 s every 7 s moves nothing.
                    DeviceScript{"nominal_with_hand_over_pauses", 48000, 48000, 120, 0.02, 7.0, 0.18},
                    // A gap of 2 s (the capture reopened) before the rate is known: found all the same, across it.
                    DeviceScript{"fast_with_a_gap", 48240, 0, 120, 0.0, 0.0, 0.0, 8.0, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// What the timeline decides, pinned case by case: how many gaps are padded, which rate the microphone is found to
// deliver and by when, and how close every click of the track lies to its true time from `settled` on. A device
// that changes, a suspend, a busy computer's lateness, a rate that moves.
struct ClockCase {
  DeviceScript script;
  std::size_t pads;             // "audio missing" lines
  double rate = 0.0;            // the microphone's last logged rate, within 0.05 %; 0: no rate logged at all
  double rate_by = 0.0;         // logged by then (real time)
  double settled = 0.0;         // clicks from here on within `within` s
  double within = 0.06;
  double rate_within = 5e-4;    // of `rate`
};
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.script.name; }

class BridgeClock : public testing::TestWithParam<ClockCase> {};

TEST_P(BridgeClock, PadsRatesAndClicksAreWhatTheDeviceDid) {
  const ClockCase& c = GetParam();
  const DeviceRun run = run_devices(c.script);
  EXPECT_EQ(run.padded.size(), c.pads) << (run.padded.empty() ? "" : run.padded.front());
  EXPECT_TRUE(run.left_out.empty()) << run.left_out.front();
  std::vector<std::pair<double, double>> microphone_rates;  // (by when, Hz)
  for (const auto& [when, line] : run.rates_logged)
    if (line.find("Microphone") != std::string::npos) microphone_rates.emplace_back(when, logged_rate(line));
  if (c.rate == 0.0) {
    EXPECT_TRUE(microphone_rates.empty()) << microphone_rates.front().second;
  } else {
    ASSERT_FALSE(microphone_rates.empty());
    EXPECT_NEAR(microphone_rates.back().second / c.rate, 1.0, c.rate_within);
    // The right rate came by `rate_by`, and nothing else after it.
    double right_since = -1;
    for (const auto& [when, hz] : microphone_rates) {
      const bool right = std::abs(hz / c.rate - 1.0) < c.rate_within;
      if (right && right_since < 0) right_since = when;
      if (!right) right_since = -1;
    }
    EXPECT_GE(right_since, 0.0);
    EXPECT_LE(right_since, c.rate_by);
  }
  for (const auto* track : {&run.microphone_take, &run.system_take}) {
    if (track->empty()) continue;
    EXPECT_NEAR(static_cast<double>(track->size()) / 48000, c.script.seconds, 0.06);
    const std::vector<double> found = loud_at(*track, 48000, 20000);
    ASSERT_EQ(found.size(), run.clicks.size());
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_NEAR(found[i], run.clicks[i], run.clicks[i] >= c.settled ? c.within : 0.2) << run.clicks[i];
  }
}

DeviceScript busy(const char* name, double microphone, double system, double seconds, double every, double span,
                  double by, double jitter = 0.015) {
  DeviceScript s{name, microphone, system, seconds, jitter};
  s.late_every = every;
  s.late_for = span;
  s.late_by = by;
  return s;
}
DeviceScript changed(const char* name, double at, double rate, double gap, double seconds) {
  DeviceScript s{name, 48000, 0, seconds, 0.015};
  s.change_at = at;
  s.change_rate = rate;
  s.change_gap = gap;
  return s;
}
DeviceScript suspended(const char* name, double at, double length, double seconds) {
  DeviceScript s{name, 48240, 0, seconds, 0.015};
  s.suspend_at = at;
  s.suspend_for = length;
  return s;
}
DeviceScript gliding(const char* name, double from, double to, double seconds) {
  DeviceScript s{name, from, 0, seconds, 0.015};
  s.glide_to = to;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeClock,
    testing::Values(
        // A busy computer: both captures 0.3 s late for 1.5 s, or 0.4 s late for 5.5 s, again and again, beside a
        // +0.5 % microphone: nothing padded, nothing left out, every click in place.
        ClockCase{busy("late_0_3_s_for_1_5_s", 48240, 48000, 120, 20, 1.5, 0.3), 0, 48240, 60},
        ClockCase{busy("late_0_4_s_for_5_5_s", 48240, 48000, 150, 25, 5.5, 0.4), 0, 48240, 80},
        // Lateness in bursts of up to 0.45 s beside jitter of 0.1 s on a nominal device: no rate, no pad.
        ClockCase{busy("nominal_late_in_bursts", 48000, 48000, 180, 11, 3.0, 0.35, 0.1), 0},
        // The microphone replaced by one 0.4 % slow claiming the same rate, on a new capture stream, behind a gap
        // of 2 s or none: its own rate within 60 s, the old one's never again, the track in place from then on.
        // (A fit of its own finds it within 35 s; one that only slid its window over the change would take longer.)
        ClockCase{changed("changed_behind_a_gap", 60, 47808, 2.0, 200), 1, 47808, 97, 122, 0.03},
        ClockCase{changed("changed_without_a_gap", 60, 47808, 0.0, 200), 0, 47808, 95, 120, 0.03},
        // A switch to the same kind of device with 70 ms lost between: padded, and in place 5 s on.
        ClockCase{changed("switch_gap_of_70_ms", 30, 48000, 0.07, 90), 1, 0, 0, 35, 0.03},
        // A +0.5 % microphone and a suspend of 90 s or 200 s: padded once, the rate kept across it.
        ClockCase{suspended("suspend_of_90_s", 100, 90, 260), 1, 48240, 100, 0, 0.06},
        ClockCase{suspended("suspend_of_200_s", 100, 200, 370), 1, 48240, 100, 0, 0.06},
        // A suspend before the rate is known: the fit starts a line of its own after it and finds the rate
        // within 30 s of the resume.
        ClockCase{suspended("suspend_before_the_rate_is_known", 8, 90, 200), 1, 48240, 128, 0, 0.2},
        // A rate that glides from +0.1 % to +0.4 %: followed (logged again at each 0.1 % it moves), the track
        // within 25 ms.
        ClockCase{gliding("glide_from_0_1_to_0_4_percent", 48048, 48192, 600), 0, 48192, 600, 60, 0.025, 1.2e-3}),
    [](const auto& info) { return std::string(info.param.script.name); });

// ---- the end

TEST_F(Bridge, AClosedStreamLeavesTheTakeAndTheOtherStreamRunning) {
  start_take(true);
  start();
  mic_.close();
  StreamBlock system_stream;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(capture_.send(mono(AudioSource::Microphone, 48000, 480, 0.5f)));
    append(system_stream, feed(mono(AudioSource::System, 48000, 480, 0.25f)));
  }
  EXPECT_EQ(lines_with("transcription stream is gone"),
            std::vector<std::string>{
                "warn brunq_desktop_lib::recorder audio bridge: the Microphone transcription stream is gone; the "
                "take goes on"});
  // Every chunk reached its take track, the microphone's included, and the system stream had all of its chunks.
  stop();
  append(system_stream, rest_of(AudioSource::System));
  ASSERT_EQ(system_stream.size(), 3u * 160u);
  expect_level_between_edges(system_stream, 0.25f);
  auto [mic_take, sys_take] = end_take();
  EXPECT_EQ(mic_take, std::vector<std::int16_t>(3 * 480, 16383));
  EXPECT_EQ(sys_take, std::vector<std::int16_t>(3 * 480, 8191));
}

// ---- hand-overs of several chunks

// 42 chunks of 20 ms at 48000 Hz: a microphone tone whose loudness changes from chunk to chunk, so that each
// level window has its own largest RMS, or a stereo system ramp.
std::vector<AudioChunk> hand_over_script(AudioSource source) {
  std::vector<AudioChunk> chunks;
  std::size_t k = 0;
  for (int c = 0; c < 42; ++c) {
    if (source == AudioSource::Microphone) {
      const double loudness = 0.02 + 0.04 * ((c * 7) % 11);
      std::vector<float> tone(960);
      for (auto& x : tone) x = static_cast<float>(loudness * std::sin(0.0575 * static_cast<double>(k++)));
      chunks.push_back(chunk(source, 48000, 1, std::move(tone)));
    } else {
      std::vector<float> ramp(2 * 960);
      for (std::size_t f = 0; f < 960; ++f, ++k) {
        ramp[2 * f] = static_cast<float>(k % 4000) / 4000.0f - 0.5f;
        ramp[2 * f + 1] = 0.25f;
      }
      chunks.push_back(chunk(source, 48000, 2, std::move(ramp)));
    }
  }
  return chunks;
}

struct HandOverRun {
  std::vector<StreamBlock> microphone_blocks;
  std::vector<StreamBlock> system_blocks;
  std::vector<std::int16_t> microphone_take;
  std::vector<std::int16_t> system_take;
  std::vector<nlohmann::ordered_json> levels;
};

// Both scripts through one bridge with a take running, `per_send` chunks of each source per hand-over, each
// hand-over when its last chunk was captured; the streams' blocks sent once they hold `stream_batch` samples.
HandOverRun run_in_hand_overs(std::size_t per_send, std::size_t stream_batch = 0) {
  BridgeRig rig;
  rig.start_take(true);
  rig.start(stream_batch);
  auto microphone = hand_over_script(AudioSource::Microphone);
  auto system = hand_over_script(AudioSource::System);
  HandOverRun out;
  for (std::size_t first = 0; first < microphone.size(); first += per_send) {
    const std::size_t end = std::min(microphone.size(), first + per_send);
    rig.at(20ms * end);
    // Both captures' chunks in one send, as if both handed a fragment over at that moment; the bridge takes
    // them in one wake-up, reading the clock once, before the clock moves on.
    std::vector<AudioChunk> hand_over;
    for (auto* script : {&microphone, &system}) {
      hand_over.insert(hand_over.end(), std::make_move_iterator(script->begin() + std::ptrdiff_t(first)),
                       std::make_move_iterator(script->begin() + std::ptrdiff_t(end)));
    }
    EXPECT_TRUE(rig.capture_.send_all(std::move(hand_over)));
    EXPECT_TRUE(rig.clock_read(static_cast<int>(first / per_send) + 2));
  }
  rig.stop();
  while (auto block = rig.mic_.try_recv()) out.microphone_blocks.push_back(std::move(*block));
  while (auto block = rig.sys_.try_recv()) out.system_blocks.push_back(std::move(*block));
  std::tie(out.microphone_take, out.system_take) = rig.end_take();
  out.levels = rig.levels();
  return out;
}

TEST(BridgeHandOver, ChunksHandedOverTogetherGiveWhatTheyGaveOneByOne) {
  const HandOverRun one_by_one = run_in_hand_overs(1);
  // 0.84 s of microphone: a level every 100 ms.
  ASSERT_EQ(one_by_one.levels.size(), 8u);
  ASSERT_EQ(one_by_one.microphone_take.size(), 42u * 960);
  for (std::size_t per_send : {2, 3, 5, 7}) {
    SCOPED_TRACE(testing::Message() << per_send << " chunks per hand-over");
    const HandOverRun batched = run_in_hand_overs(per_send);
    EXPECT_EQ(batched.microphone_blocks, one_by_one.microphone_blocks);
    EXPECT_EQ(batched.system_blocks, one_by_one.system_blocks);
    EXPECT_EQ(batched.microphone_take, one_by_one.microphone_take);
    EXPECT_EQ(batched.system_take, one_by_one.system_take);
    EXPECT_EQ(batched.levels, one_by_one.levels);
  }
  // Blocks gathered for the streams up to a provider frame (1920 samples) before they are sent: the same blocks
  // in the same order, the last ones at the end.
  for (std::size_t per_send : {1, 2, 7}) {
    SCOPED_TRACE(testing::Message() << per_send << " chunks per hand-over, streams sent 1920 samples at a time");
    const HandOverRun gathered = run_in_hand_overs(per_send, 1920);
    EXPECT_EQ(gathered.microphone_blocks, one_by_one.microphone_blocks);
    EXPECT_EQ(gathered.system_blocks, one_by_one.system_blocks);
    EXPECT_EQ(gathered.microphone_take, one_by_one.microphone_take);
    EXPECT_EQ(gathered.levels, one_by_one.levels);
  }
}

TEST(AudioBridgeThread, RunsOnItsOwnNamedThreadAndEndsWhenCaptureCloses) {
  auto [capture_tx, capture_rx] = native::make_capture_channel();
  auto [mic_tx, mic_rx] = base::make_channel<StreamBlock>(256);
  auto name = std::make_shared<std::promise<std::string>>();
  auto named = std::make_shared<std::atomic<bool>>(false);
  AudioBridgeInputs inputs{std::move(capture_rx),
                           {{AudioSource::Microphone, std::move(mic_tx)}},
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false),
                           nullptr,
                           std::make_shared<base::Poisonable<TakeTracks>>(),
                           [name, named] {
                             if (!named->exchange(true)) name->set_value(base::current_thread_name());
                             return std::chrono::steady_clock::now();
                           }};
  ASSERT_TRUE(start_audio_bridge(std::move(inputs)));
  EXPECT_EQ(name->get_future().get(), "brunq-audio-bri");  // the system keeps 15 bytes of the name
  ASSERT_TRUE(capture_tx.send(mono(AudioSource::Microphone, 16000, 3, 0.5f)));
  EXPECT_EQ(mic_rx.recv(), StreamBlock(3, 0.5f));
  capture_tx.reset();
  EXPECT_EQ(mic_rx.recv(), std::nullopt);  // the bridge ended and let its stream go
}

}  // namespace
}  // namespace brunq::recorder
