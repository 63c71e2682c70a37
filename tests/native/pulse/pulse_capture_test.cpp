// The PulseAudio input devices and microphone capture, against a private daemon with pipe sources.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "native/capture_start.h"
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
using pulse::PulseAudioDevices;
using test::LogCapture;
using test::ChildProcess;
using test::PulseDaemon;
using test::rms;
using namespace pulse_test;

constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";

// Empties the channel of what was sent before, then tells whether anything more arrives within `wait`.
bool another_chunk_arrives(ChunkReceiver& rx, std::chrono::milliseconds wait) {
  while (rx.try_recv()) {
  }
  return rx.recv_for(wait).has_value();
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override { BRUNQ_REQUIRE_PULSE_DAEMON(daemon); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "daemon log:\n" << daemon.log_text() << "\n";
  }

  PulseDaemon::PipeSource source(const std::string& name, const std::string& description,
                                 const std::string& format = "s16le", unsigned rate = 44100, unsigned channels = 2) {
    auto s = daemon.add_pipe_source(name, description, format, rate, channels);
    EXPECT_TRUE(s) << name;
    return s.value_or(PulseDaemon::PipeSource{});
  }

  PulseDaemon daemon;
  PulseAudioDevices devices;
  PulseAudioCapture capture;
};

TEST_F(PulseCapture, DeviceListAndDefaultFollowTheDaemonsSources) {
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  auto desk = source("desk", "Desk Mic");
  auto headset = source("headset", "Headset");

  auto names = devices.input_device_names();
  ASSERT_TRUE(names) << fmt_native_error(names.error());
  // The sink's monitor is no capture endpoint.
  EXPECT_EQ(*names, (std::vector<std::string>{"Desk Mic", "Headset"}));

  ASSERT_TRUE(daemon.set_default_source("headset"));
  EXPECT_EQ(devices.default_input_name(), "Headset");

  ASSERT_TRUE(daemon.unload_module(headset.module));
  names = devices.input_device_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Desk Mic"});
  (void)desk;
}

TEST_F(PulseCapture, AMonitorAsDefaultIsNoMicrophone) {
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  source("desk", "Desk Mic");
  ASSERT_TRUE(daemon.set_default_source("speakers.monitor"));

  EXPECT_EQ(devices.default_input_name(), std::nullopt);
  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone(std::nullopt, std::move(tx));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), NativeError::no_device("default microphone"));
  // The sender went with the failed start.
  EXPECT_TRUE(rx.closed());
}

TEST_F(PulseCapture, NamesMatchExactlyOrNotAtAll) {
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  source("desk", "Desk Mic");
  for (const std::string name : {"desk mic", "Desk Mic ", "", "Speakers", "Monitor of Speakers"}) {
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone(name, std::move(tx));
    ASSERT_FALSE(h) << '"' << name << '"';
    EXPECT_EQ(h.error(), NativeError::no_device(name));
    EXPECT_TRUE(rx.closed());
  }
}

TEST_F(PulseCapture, OfTwoSourcesWithOneDescriptionTheFirstIsOpened) {
  auto first = source("twin_a", "Twin");
  auto second = source("twin_b", "Twin");
  auto tone_a = daemon.feed_tone(first, 440, 30);
  auto tone_b = daemon.feed_tone(second, 1000, 30);
  ASSERT_TRUE(tone_a && tone_b);

  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("Twin", std::move(tx));
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  auto chunks = collect(rx, [](const auto& got) { return loud_frames(got, 0.1) >= 44100 / 2; });
  stop_capture(*h);
  ASSERT_GE(loud_frames(chunks, 0.1), 44100u / 2) << "no tone arrived";
  EXPECT_NEAR(dominant_hz(chunks), 440.0, 30.0);
}

// A pipe source posts each 4096-byte read as it comes: about 11 ms of 48 kHz stereo float, far less than the
// stream's fragment. The capture gathers such pieces and hands a fragment's worth over at a time, so the consumer
// wakes once per fragment whatever the source's pieces (with each piece handed over, it woke four times as often).
TEST_F(PulseCapture, SmallPiecesOfASourceAreHandedOverAFragmentAtATime) {
  auto mic = source("small_pieces", "Small Pieces", "float32le", 48000, 2);
  auto tone = daemon.feed_tone(mic, 440, 30);
  ASSERT_TRUE(tone);

  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("Small Pieces", std::move(tx));
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  // Each wake-up of the receiver takes what one hand-over queued: the first chunk, then all that is there.
  std::vector<std::size_t> handed_over;  // frames per wake-up
  std::vector<AudioChunk> chunks;
  const auto deadline = Clock::now() + 10s;
  while (handed_over.size() < 25 && Clock::now() < deadline) {
    auto first = rx.recv_for(200ms);
    if (!first) continue;
    std::size_t frames = first->frames();
    chunks.push_back(std::move(*first));
    while (auto more = rx.try_recv()) {
      frames += more->frames();
      chunks.push_back(std::move(*more));
    }
    handed_over.push_back(frames);
  }
  stop_capture(*h);
  ASSERT_GE(handed_over.size(), 25u) << "hand-overs stopped";
  ASSERT_GT(loud_frames(chunks, 0.1), 0u) << "no tone arrived";
  // A receiver that falls behind may take two hand-overs in one wake-up, never less than one: the smallest bound
  // holds for every hand-over but the first, which the stream's start may cut short.
  const auto fragment = std::size_t(48000 * pulse::kCaptureFragment.count() / 1000);
  for (std::size_t i = 1; i < handed_over.size(); ++i)
    EXPECT_GE(handed_over[i], fragment) << "hand-over " << i;
}

// Through a pipe source, and through a source paced by its sink's clock, where the stream's fragment shows.
class PulseSpeech : public PulseCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(PulseSpeech, ArrivesAtTheSourcesRateAndChannelsWithoutBursts) {
  const bool sink_fed = GetParam();
  auto made = sink_fed ? daemon.add_sink_fed_source("speech", "Speech Mic", "s16le", 44100, 2)
                       : daemon.add_pipe_source("speech", "Speech Mic", "s16le", 44100, 2);
  ASSERT_TRUE(made);
  auto speech = daemon.feed_speech(*made, "Good morning everyone, this is a test of the meeting recorder.");
  ASSERT_TRUE(speech);

  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("Speech Mic", std::move(tx));
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  // About a second of speech.
  auto chunks = collect(rx, [](const auto& got) { return loud_frames(got, 0.02) >= 44100; });
  stop_capture(*h);

  ASSERT_FALSE(chunks.empty());
  EXPECT_GE(loud_frames(chunks, 0.02), 44100u) << "no speech energy";
  std::size_t largest = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.sample_rate, 44100u);
    EXPECT_EQ(c.channels, 2);
    EXPECT_EQ(c.source, AudioSource::Microphone);
    EXPECT_EQ(c.samples.size() % 2, 0u);
    largest = std::max(largest, c.frames());
  }
  // Fragments of about 10 ms: nothing near the seconds-long default fragment.
  EXPECT_LE(largest, 44100u / 10) << "a burst of " << largest << " frames";
}

INSTANTIATE_TEST_SUITE_P(Sources, PulseSpeech, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SinkFed" : "Pipe"; });

TEST_F(PulseCapture, SourcesOfOtherFormatsRecordAtTheirRateAndChannels) {
  struct Case {
    std::string format;
    unsigned rate;
    unsigned channels;
    bool sink_fed;  // formats the pipe source can't carry
  };
  for (const Case& c : {Case{"s24le", 48000, 1, true}, Case{"float32le", 32000, 2, false},
                        Case{"s32le", 16000, 1, false}, Case{"u8", 8000, 1, false}}) {
    SCOPED_TRACE(c.format);
    const std::string name = "mic_" + c.format, description = "Mic " + c.format;
    auto made = c.sink_fed ? daemon.add_sink_fed_source(name, description, c.format, c.rate, c.channels)
                           : daemon.add_pipe_source(name, description, c.format, c.rate, c.channels);
    ASSERT_TRUE(made);
    const auto& mic = *made;
    auto tone = daemon.feed_tone(mic, 500, 30);
    ASSERT_TRUE(tone);
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone("Mic " + c.format, std::move(tx));
    ASSERT_TRUE(h) << fmt_native_error(h.error());
    auto chunks = collect(rx, [&](const auto& got) { return loud_frames(got, 0.2) >= c.rate / 4; });
    stop_capture(*h);
    ASSERT_GE(loud_frames(chunks, 0.2), c.rate / 4) << "no tone arrived";
    for (const auto& chunk : chunks) {
      EXPECT_EQ(chunk.sample_rate, c.rate);
      EXPECT_EQ(chunk.channels, c.channels);
    }
    // A sine of amplitude 0.5 has an RMS of about 0.354, whatever the format.
    double loudest = 0;
    for (const auto& chunk : chunks) loudest = std::max(loudest, rms(chunk.samples));
    EXPECT_NEAR(loudest, 0.354, 0.05);
    EXPECT_NEAR(dominant_hz(chunks), 500.0, 40.0);
  }
}

// A microphone lost while recording, one way per case: the capture says so at once, never slides onto another
// source meanwhile, and records the device again once it is back.
struct Loss {
  const char* name;
  bool named;    // recording "Desk Mic" by name, else the default input
  bool restart;  // the daemon killed and started again, else the source's module unloaded and loaded again
  std::string_view reason;
};

class PulseMicrophoneLoss : public PulseCapture, public ::testing::WithParamInterface<Loss> {};

TEST_P(PulseMicrophoneLoss, IsToldAtOnceAndTheDeviceIsRecordedAgainOnceBack) {
  const Loss& loss = GetParam();
  LogCapture logs{kNativeLogFilter};
  // The fallback default once the microphone is gone: a monitor, which is no microphone.
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  auto mic = source("desk", "Desk Mic");
  ASSERT_TRUE(daemon.set_default_source("desk"));
  auto tone = daemon.feed_tone(mic, 440, 60);
  // For a named capture, another microphone as the default: where it would slide to if it were allowed to move.
  // (A capture of the default would rightly go on there without news.)
  std::optional<ChildProcess> other_tone;
  auto add_other = [&] {
    if (!loss.named) return;
    auto other = source("other", "Other Mic");
    other_tone = daemon.feed_tone(other, 1000, 60);
    EXPECT_TRUE(daemon.set_default_source("other"));
  };
  add_other();

  StatusLog status;
  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone(loss.named ? std::optional<std::string>("Desk Mic") : std::nullopt, std::move(tx),
                                    status.sink());
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  ASSERT_TRUE(rx.recv_for(5s)) << "no chunk before the loss";

  const auto lost_at = Clock::now();
  if (loss.restart) {
    ASSERT_TRUE(daemon.kill_daemon(SIGKILL));
  } else {
    ASSERT_TRUE(daemon.unload_module(mic.module));
  }
  const auto lost = status.wait_for(CaptureStatus::Kind::Lost, 5000ms);
  ASSERT_TRUE(lost) << "the loss was not told";
  EXPECT_LT(lost->at - lost_at, 2s);
  EXPECT_EQ(lost->status.source, AudioSource::Microphone);
  EXPECT_EQ(lost->status.message, loss.reason);
  // Nothing comes while the device is gone: not the other microphone, not the monitor.
  EXPECT_FALSE(another_chunk_arrives(rx, 700ms));

  if (loss.restart) {
    ASSERT_TRUE(daemon.restart_daemon()) << daemon.failure();
    ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
    add_other();
  }
  mic = source("desk", "Desk Mic");
  if (!loss.named) {
    ASSERT_TRUE(daemon.set_default_source("desk"));
  }
  tone = daemon.feed_tone(mic, 440, 60);
  const auto back = status.wait_for(CaptureStatus::Kind::Back, 10000ms);
  ASSERT_TRUE(back) << "the device was not taken up again";
  EXPECT_EQ(back->status.message, "Desk Mic");
  // The device's tone comes again, stamped with the time it was captured, after the loss. (The pipe source hands
  // over what gathered in its pipe at once, and the stamps place such a burst up to its length before it came:
  // the bound is the loss, at least 700 ms before the return, which is more than the pipe holds.)
  auto chunks = collect(rx, [](const auto& got) { return loud_frames(got, 0.1) >= 44100 / 2; });
  ASSERT_GE(loud_frames(chunks, 0.1), 44100u / 2) << "no tone after the return";
  EXPECT_NEAR(dominant_hz(chunks), 440.0, 30.0);
  for (const auto& c : chunks) EXPECT_GT(c.captured_at, lost->at);

  const auto t0 = Clock::now();
  stop_capture(*h);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(status.told().size(), 2u);
  std::size_t errors = 0;
  for (const auto& line : logs.lines()) errors += line.starts_with("warn ") ? 1 : 0;
  EXPECT_EQ(errors, 1u) << "one stream error for the loss";
}

INSTANTIATE_TEST_SUITE_P(
    Losses, PulseMicrophoneLoss,
    ::testing::Values(Loss{"NamedSourceUnloaded", true, false, kDeviceGoneText},
                      Loss{"DefaultSourceUnloaded", false, false, kDeviceGoneText},
                      Loss{"DaemonRestarted", true, true, "A backend-specific error has occurred: Connection terminated"},
                      Loss{"DaemonRestartedUnderTheDefault", false, true,
                           "A backend-specific error has occurred: Connection terminated"}),
    [](const auto& info) { return std::string(info.param.name); });

// While the device or the whole server is gone, a stop does not wait for either.
TEST_F(PulseCapture, AStopWhileTheDeviceIsGoneReturnsPromptly) {
  for (const bool server_gone : {false, true}) {
    SCOPED_TRACE(server_gone ? "no server" : "no device");
    auto mic = source("desk", "Desk Mic");
    auto tone = daemon.feed_tone(mic, 440, 60);
    StatusLog status;
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone("Desk Mic", std::move(tx), status.sink());
    ASSERT_TRUE(h) << fmt_native_error(h.error());
    ASSERT_TRUE(rx.recv_for(5s));
    ASSERT_TRUE(server_gone ? daemon.kill_daemon(SIGKILL) : daemon.unload_module(mic.module));
    ASSERT_TRUE(status.wait_for(CaptureStatus::Kind::Lost, 5000ms));
    const auto t0 = Clock::now();
    stop_capture(*h);
    EXPECT_LT(Clock::now() - t0, 1s);
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.closed());
  }
}

// A device that goes away right after each time it is opened (its module loaded and unloaded again and again,
// 50 ms each): the capture waits longer after each such loss, so that in 3 s the pages hear of a handful of
// losses, not of one every cycle (about 20 without the wait). A stop in the middle of it returns promptly and
// tells nothing more.
TEST_F(PulseCapture, ADeviceThatFailsRightAfterEachOpenIsLeftAloneLongerEachTime) {
  const std::string args = "source_name=flap description=FlapMic";
  auto module = daemon.pactl({"load-module", "module-null-source", args});
  ASSERT_TRUE(module);
  StatusLog status;
  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("FlapMic", std::move(tx), status.sink());
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  ASSERT_TRUE(daemon.unload_module(std::stoi(*module)));
  auto flapping = ChildProcess::spawn(
      {"/bin/sh", "-c",
       "while :; do m=$(pactl load-module module-null-source " + args +
           ") || exit 1; sleep 0.05; pactl unload-module $m; sleep 0.05; done"});
  ASSERT_TRUE(flapping);
  // The fault itself: 3 s of it.
  std::this_thread::sleep_for(3s);
  const auto t0 = Clock::now();
  stop_capture(*h);
  EXPECT_LT(Clock::now() - t0, 1s);
  const auto told = status.told();
  flapping->kill_and_wait(SIGKILL);
  int lost = 0;
  for (const auto& t : told) lost += t.status.kind == CaptureStatus::Kind::Lost ? 1 : 0;
  EXPECT_GE(lost, 2);
  EXPECT_LE(lost, 7);
  // Every return was told after its loss.
  int back = 0;
  for (const auto& t : told) {
    back += t.status.kind == CaptureStatus::Kind::Back ? 1 : 0;
    EXPECT_LE(back, lost);
  }
  EXPECT_EQ(status.told().size(), told.size()) << "told after the stop";
}

// The default input switched (a headset plugged in): a capture of the default moves to it without news; one of a
// named device stays on that device.
TEST_F(PulseCapture, ACaptureOfTheDefaultFollowsItAndANamedOneStays) {
  // Paced by their sinks, so that both tones last.
  auto desk = daemon.add_sink_fed_source("desk", "Desk Mic", "s16le", 44100, 2).value_or(PulseDaemon::PipeSource{});
  auto headset =
      daemon.add_sink_fed_source("headset", "Headset", "s16le", 44100, 2).value_or(PulseDaemon::PipeSource{});
  auto desk_tone = daemon.feed_tone(desk, 440, 60);
  auto headset_tone = daemon.feed_tone(headset, 1000, 60);
  ASSERT_TRUE(daemon.set_default_source("desk"));
  StatusLog status;
  auto [default_tx, default_rx] = make_capture_channel();
  auto [named_tx, named_rx] = make_capture_channel();
  auto by_default = capture.start_microphone(std::nullopt, std::move(default_tx), status.sink());
  auto by_name = capture.start_microphone("Desk Mic", std::move(named_tx), status.sink());
  ASSERT_TRUE(by_default && by_name);
  auto before = collect(default_rx, [](const auto& got) { return loud_frames(got, 0.1) >= 44100 / 4; });
  EXPECT_NEAR(dominant_hz(before), 440.0, 30.0);

  ASSERT_TRUE(daemon.set_default_source("headset"));
  // The last quarter second of the default capture is the headset's tone.
  std::vector<AudioChunk> recent;
  auto followed = collect(default_rx, [&](const auto& got) {
    recent.clear();
    std::size_t frames = 0;
    for (auto it = got.rbegin(); it != got.rend() && frames < 44100 / 4; ++it) {
      frames += it->frames();
      recent.push_back(*it);
    }
    return frames >= 44100 / 4 && std::abs(dominant_hz(recent) - 1000.0) < 30.0;
  });
  EXPECT_NEAR(dominant_hz(recent), 1000.0, 30.0) << "the capture of the default did not follow it";
  // The named capture heard the desk all along.
  while (named_rx.try_recv()) {
  }
  auto named = collect(named_rx, [](const auto& got) { return loud_frames(got, 0.1) >= 44100 / 2; });
  EXPECT_NEAR(dominant_hz(named), 440.0, 30.0);
  stop_capture(*by_default);
  stop_capture(*by_name);
  EXPECT_TRUE(status.told().empty());
}

TEST_F(PulseCapture, WithoutADaemonStartsAndListingsFailInBoundedTime) {
  source("desk", "Desk Mic");
  ASSERT_TRUE(daemon.kill_daemon(SIGTERM));

  const auto t0 = Clock::now();
  {
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone("Desk Mic", std::move(tx));
    ASSERT_FALSE(h);
    const auto* audio = h.error().get_if<NativeError::Audio>();
    ASSERT_TRUE(audio) << fmt_native_error(h.error());
    EXPECT_TRUE(audio->message.starts_with("A backend-specific error has occurred: ")) << audio->message;
  }
  {
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone(std::nullopt, std::move(tx));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), NativeError::no_device("default microphone"));
  }
  auto names = devices.input_device_names();
  ASSERT_FALSE(names);
  const auto* audio = names.error().get_if<NativeError::Audio>();
  ASSERT_TRUE(audio);
  EXPECT_TRUE(audio->message.starts_with("A backend-specific error has occurred: ")) << audio->message;
  EXPECT_EQ(devices.default_input_name(), std::nullopt);
  // Nothing waited for a server that is not there.
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST_F(PulseCapture, ADroppedReceiverIsSilentAndTheCaptureRunsUntilStopped) {
  LogCapture logs{kNativeLogFilter};
  auto mic = source("desk", "Desk Mic");
  auto tone = daemon.feed_tone(mic, 440, 60);
  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("Desk Mic", std::move(tx));
  ASSERT_TRUE(h) << fmt_native_error(h.error());
  ASSERT_TRUE(rx.recv_for(5s));
  { auto gone = std::move(rx); }
  // Real audio keeps arriving at the thread meanwhile (fragments of about 10 ms).
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h->has_thread());
  EXPECT_FALSE(h->stop_flag()->load());
  stop_capture(*h);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PulseCapture, AStopRightAfterTheStartReturnsPromptly) {
  source("desk", "Desk Mic");
  ASSERT_TRUE(daemon.set_default_source("desk"));
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = make_capture_channel();
    auto h = capture.start_microphone(std::nullopt, std::move(tx));
    ASSERT_TRUE(h) << fmt_native_error(h.error());
    const auto t0 = Clock::now();
    stop_capture(*h);
    EXPECT_LT(Clock::now() - t0, 3s);  // no wait for audio or a read limit; generous for a loaded machine
    // The joined thread has let go of its sender.
    while (rx.try_recv()) {
    }
    EXPECT_TRUE(rx.closed());
  }
}

// A server that takes the connection and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (dir_ / "silent").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0) {
      server_ = "unix:" + path;
    }
  }
  ~SilentServer() { close(fd_); }
  const std::string& server() const { return server_; }

 private:
  test::TempDir dir_;
  int fd_ = -1;
  std::string server_;
};

TEST(PulseSilentServer, ListingAndStartGiveUpInBoundedTime) {
  SilentServer silent;
  ASSERT_FALSE(silent.server().empty());
  test::TempDir conf_dir;
  {
    std::ofstream(conf_dir / "client.conf") << "autospawn = no\n";
  }
  test::ScopedEnv server("PULSE_SERVER", silent.server().c_str());
  test::ScopedEnv conf("PULSE_CLIENTCONFIG", (conf_dir / "client.conf").c_str());
  PulseAudioDevices devices;
  PulseAudioCapture capture;

  // Each waits out its own limit, and not much more: a listing kPulseListTimeout; a start its connection's
  // kPulseStartDeadline, inside the 5 s the start protocol promises (whose own time-out would give another text).
  // The margin is for a loaded machine's scheduling, far below any of the limits.
  constexpr auto kMargin = 1s;
  auto t0 = Clock::now();
  auto names = devices.input_device_names();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, pulse::kPulseListTimeout);
  EXPECT_LT(took, pulse::kPulseListTimeout + kMargin);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), NativeError::audio("A backend-specific error has occurred: Timeout"));

  t0 = Clock::now();
  auto [tx, rx] = make_capture_channel();
  auto h = capture.start_microphone("Desk Mic", std::move(tx));
  took = Clock::now() - t0;
  EXPECT_GE(took, pulse::kPulseStartDeadline);
  EXPECT_LT(took, kCaptureStartTimeout);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), NativeError::audio("A backend-specific error has occurred: Timeout"));
  static_assert(pulse::kPulseStartDeadline + kMargin <= kCaptureStartTimeout);
}

TEST(PulseErrorText, TheCapturesFixedTextsAndLibpulsesOwn) {
  struct Case {
    int code;
    std::string text;
  };
  for (const Case& c : {
           Case{PA_ERR_KILLED, "The requested device is no longer available. For example, it has been unplugged."},
           Case{PA_ERR_NOENTITY, "The requested device is no longer available. For example, it has been unplugged."},
           Case{PA_ERR_NOTSUPPORTED, "The requested stream configuration is not supported by the device."},
           Case{PA_ERR_INVALID, "The requested device does not support this capability (invalid argument)"},
           Case{PA_ERR_CONNECTIONREFUSED, "A backend-specific error has occurred: Connection refused"},
       }) {
    EXPECT_EQ(pulse::pulse_error_text(c.code), c.text) << c.code;
  }
}

}  // namespace
}  // namespace brunq::native
