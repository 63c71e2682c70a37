// The PulseAudio system-audio capture against a private daemon whose default sink is a null sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "native/linux/pulse_audio.h"
#include "support/levels.h"
#include "support/log_capture.h"
#include "support/pulse_daemon.h"
#include "pulse_chunks.h"

namespace brunq::native {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pulse::PulseAudioCapture;
using test::LogCapture;
using test::PulseDaemon;
using test::rms;
using namespace pulse_test;

const std::string kFallbackLine =
    "warn brunq_native::capture::linux process loopback unavailable (PulseAudio has no per-process loopback); "
    "using the default output";
const std::string kSinkGoneLine =
    "warn brunq_native::capture::linux system audio stopped: The requested device is no longer available. For "
    "example, it has been unplugged.";

// Whether one of this process's threads carries `name` (as the system holds it, at most 15 bytes).
bool has_thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

class PulseSystemAudio : public ::testing::Test {
 protected:
  void SetUp() override { BRUNQ_REQUIRE_PULSE_DAEMON(daemon); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon.log_text() << "\n";
  }
  // A null sink made the server's default; its module index.
  int default_sink(const std::string& name) {
    auto module = daemon.add_null_sink(name, "Speakers " + name);
    EXPECT_TRUE(module) << name;
    EXPECT_TRUE(daemon.set_default_sink(name));
    return module.value_or(-1);
  }

  LogCapture logs{kNativeLogFilter};
  PulseDaemon daemon;
  PulseAudioCapture capture;
};

TEST_F(PulseSystemAudio, SpeechPlayedIntoTheDefaultSinkArrivesAsSystemChunks) {
  default_sink("speakers");
  auto speech = daemon.play_speech("speakers", "Good morning everyone, this is a test of the meeting recorder.");
  ASSERT_TRUE(speech);

  auto [tx, rx] = make_capture_channel();
  auto started = capture.start_system_audio(std::move(tx));
  ASSERT_TRUE(started) << fmt_native_error(started.error());
  EXPECT_EQ(started->mode, SystemAudioMode::DefaultOutput);
  EXPECT_EQ(system_audio_mode_name(started->mode), "default_output");
  EXPECT_TRUE(has_thread_named("brunq-system-au"));
  // About a second of speech.
  auto chunks = collect(rx, [](const auto& got) { return loud_frames(got, 0.02) >= 48000; });
  stop_capture(started->handle);

  EXPECT_GE(loud_frames(chunks, 0.02), 48000u) << "no speech energy";
  for (const auto& c : chunks) {
    ASSERT_EQ(c.samples.size(), 1920u);
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.source, AudioSource::System);
  }
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kFallbackLine});
}

TEST_F(PulseSystemAudio, ThroughSilenceTheAudioKeepsPaceWithTheClock) {
  default_sink("speakers");
  auto [tx, rx] = make_capture_channel();
  auto started = capture.start_system_audio(std::move(tx));
  const auto t0 = Clock::now();
  ASSERT_TRUE(started) << fmt_native_error(started.error());

  // Silence keeps coming: never ahead of the clock (beyond the server's buffer), and 3 s of it do come, which a
  // capture that stalls in silence never brings. Waited for, not timed: a loaded machine only makes it later.
  std::size_t frames = 0;
  while (double(frames) / 48000.0 < 3.0 && Clock::now() < t0 + 30s) {
    if (auto c = rx.recv_for(100ms)) {
      EXPECT_EQ(rms(c->samples), 0.0);
      frames += c->frames();
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      EXPECT_LE(double(frames) / 48000.0, elapsed + 0.25) << "after " << elapsed << " s";
    }
  }
  EXPECT_GE(double(frames) / 48000.0, 3.0);
  stop_capture(started->handle);
  while (rx.try_recv()) {
  }
  EXPECT_TRUE(rx.closed());
  // A stop logs nothing of its own.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kFallbackLine});
}

TEST_F(PulseSystemAudio, WithoutADefaultOutputBothWaysAreReported) {
  {
    auto [tx, rx] = make_capture_channel();
    auto started = capture.start_system_audio(std::move(tx));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), NativeError::audio("system audio: process loopback (PulseAudio has no per-process "
                                                  "loopback), default output (the sound server has no default "
                                                  "output)"));
    // The sender went with the failed start.
    EXPECT_TRUE(rx.closed());
  }
  ASSERT_TRUE(daemon.kill_daemon(SIGTERM));
  {
    auto [tx, rx] = make_capture_channel();
    const auto t0 = Clock::now();
    auto started = capture.start_system_audio(std::move(tx));
    EXPECT_LT(Clock::now() - t0, 3s);
    ASSERT_FALSE(started);
    const auto* audio = started.error().get_if<NativeError::Audio>();
    ASSERT_TRUE(audio) << fmt_native_error(started.error());
    EXPECT_TRUE(audio->message.starts_with("system audio: process loopback (PulseAudio has no per-process "
                                           "loopback), default output (A backend-specific error has occurred: "))
        << audio->message;
  }
  // One fallback warning for the back end's first start, none for the second, nothing else.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{kFallbackLine}));
}

// The output unplugged: one warning, the loss told at once, nothing sent meanwhile (neither silence nor the
// microphone's tone, where a moving stream would slide to), and the output recorded again once it is back.
TEST_F(PulseSystemAudio, AnUnloadedSinkIsToldAndRecordedAgainOnceBack) {
  const int speakers = default_sink("speakers");
  auto mic = daemon.add_pipe_source("desk", "Desk Mic", "s16le", 44100, 2);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(daemon.set_default_source("desk"));
  auto tone = daemon.feed_tone(*mic, 440, 60);
  ASSERT_TRUE(tone);

  StatusLog status;
  auto [tx, rx] = make_capture_channel();
  auto started = capture.start_system_audio(std::move(tx), status.sink());
  ASSERT_TRUE(started) << fmt_native_error(started.error());
  ASSERT_TRUE(rx.recv_for(5s)) << "no chunk before the unload";

  const auto lost_at = Clock::now();
  ASSERT_TRUE(daemon.unload_module(speakers));
  const auto lost = status.wait_for(CaptureStatus::Kind::Lost, 5000ms);
  ASSERT_TRUE(lost) << "the loss was not told";
  EXPECT_LT(lost->at - lost_at, 2s);
  EXPECT_EQ(lost->status.source, AudioSource::System);
  EXPECT_EQ(lost->status.message,
            "The requested device is no longer available. For example, it has been unplugged.");
  EXPECT_EQ(wait_for_lines(logs, 2, 5000ms), (std::vector<std::string>{kFallbackLine, kSinkGoneLine}));
  while (rx.try_recv()) {
  }
  EXPECT_FALSE(rx.recv_for(700ms));

  const auto back_at = Clock::now();
  default_sink("speakers");
  auto speech = daemon.play_speech("speakers", "Good morning everyone, this is a test of the meeting recorder.");
  ASSERT_TRUE(speech);
  const auto back = status.wait_for(CaptureStatus::Kind::Back, 10000ms);
  ASSERT_TRUE(back) << "the output was not taken up again";
  EXPECT_EQ(back->status.message, "speakers.monitor");
  auto chunks = collect(rx, [](const auto& got) { return loud_frames(got, 0.02) >= 48000 / 2; });
  EXPECT_GE(loud_frames(chunks, 0.02), 48000u / 2) << "no speech after the return";
  for (const auto& c : chunks) EXPECT_GT(c.captured_at, back_at);
  const auto t0 = Clock::now();
  stop_capture(started->handle);
  EXPECT_LT(Clock::now() - t0, 2s);
  while (rx.try_recv()) {
  }
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(status.told().size(), 2u);
}

// The default output switched (a headset plugged in): the capture records the new default's monitor, without
// news.
TEST_F(PulseSystemAudio, TheCaptureFollowsTheDefaultOutput) {
  default_sink("speakers");
  ASSERT_TRUE(daemon.add_null_sink("headset", "Headset"));
  auto speech = daemon.play_speech("headset", "Good morning everyone, this is a test of the meeting recorder.", 20);
  ASSERT_TRUE(speech);
  StatusLog status;
  auto [tx, rx] = make_capture_channel();
  auto started = capture.start_system_audio(std::move(tx), status.sink());
  ASSERT_TRUE(started) << fmt_native_error(started.error());
  // The speakers play nothing.
  auto before = collect(rx, [](const auto& got) { return got.size() >= 25; });
  EXPECT_EQ(loud_frames(before, 0.02), 0u);

  ASSERT_TRUE(daemon.set_default_sink("headset"));
  auto after = collect(rx, [](const auto& got) { return loud_frames(got, 0.02) >= 48000 / 2; });
  EXPECT_GE(loud_frames(after, 0.02), 48000u / 2) << "the capture did not follow the default output";
  stop_capture(started->handle);
  EXPECT_TRUE(status.told().empty());
}

TEST_F(PulseSystemAudio, ADroppedReceiverEndsTheCaptureWithoutALogLine) {
  default_sink("speakers");
  auto [tx, rx] = make_capture_channel();
  auto started = capture.start_system_audio(std::move(tx));
  ASSERT_TRUE(started) << fmt_native_error(started.error());
  ASSERT_TRUE(rx.recv_for(5s));
  ASSERT_EQ(daemon.source_output_count(), 1);
  { auto gone = std::move(rx); }

  // Silence keeps coming, so the next send fails and the thread lets go of its stream and ends, unstopped.
  const auto deadline = Clock::now() + 10s;
  while ((daemon.source_output_count() != 0 || has_thread_named("brunq-system-au")) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(daemon.source_output_count(), 0);
  EXPECT_FALSE(has_thread_named("brunq-system-au"));
  EXPECT_FALSE(started->handle.stop_flag()->load());
  stop_capture(started->handle);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{kFallbackLine});
}

}  // namespace
}  // namespace brunq::native
