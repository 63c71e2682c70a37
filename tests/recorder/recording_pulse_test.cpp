// A recording whose captures are the PulseAudio back end on a private daemon: speech fed into the default
// microphone and played into the default sink, against the stand-in service in demo mode with its stand-in
// speech provider, and a library file.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "api/api_client.h"
#include "base/runtime.h"
#include "host/event_sink.h"
#include "native/linux/pulse_audio.h"
#include "native/recording_wav.h"
#include "recorder/end_recording.h"
#include "recorder/start_recording.h"
#include "recorder/take.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/pulse_daemon.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kApp = "io.brunq.test";

// The channels of the meeting's stored lines.
std::set<std::string> stored_channels(store::Store& store, const std::string& meeting_id) {
  std::set<std::string> channels;
  if (auto rows = store.meeting_segments(meeting_id)) {
    for (const auto& row : *rows) channels.insert(row.channel);
  }
  return channels;
}

TEST(RecordingOnPulseAudio, SpeechOfEachSourceBecomesALineOfTheRecording) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  auto microphone = daemon.add_sink_fed_source("speech", "Speech Mic", "s16le", 48000, 1);
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(daemon.set_default_source(microphone->name));
  ASSERT_TRUE(daemon.set_default_sink("speakers"));

  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();
  const test::SignedIn signed_in(service, kApp);
  test::TempDir dir;
  auto library = store::open_store(dir / "brunq.sqlite");
  ASSERT_TRUE(library) << library.error().text();

  // The fed source reads its sink through a record stream of its own.
  const auto streams_before = daemon.source_output_count();
  {
    base::Runtime runtime(2, 2, "pulse-rec");
    Recorder recorder(runtime.clock());
    StartDeps deps;
    deps.runtime = &runtime;
    deps.events = std::make_shared<host::EventSink>(
        [](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
    deps.client = signed_in.client();
    deps.store = *library;
    deps.capture = std::make_shared<native::pulse::PulseAudioCapture>();
    auto started = test::bounded_get(asio::co_spawn(
        runtime.executor(), start_recording(recorder, std::move(deps), StartRequest{}), asio::use_future));
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->system_audio_error, std::nullopt);
    EXPECT_TRUE(started->holds_library);

    // One source after the other: the stand-in's lines only say how long the speech was, so the same line on
    // both channels is taken for an echo, and the microphone's line then leaves the transcript.
    auto heard = [&](const std::string& channel) {
      for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (stored_channels(**library, started->meeting_id).contains(channel)) return true;
        std::this_thread::sleep_for(50ms);
      }
      return false;
    };
    auto spoken = daemon.feed_speech(*microphone, "Hello everyone, thanks for joining the weekly sync.");
    ASSERT_TRUE(spoken);
    ASSERT_TRUE(heard("microphone"));
    auto played = daemon.play_speech("speakers", "Good morning, the build is green again, and the release is ready.");
    ASSERT_TRUE(played);
    EXPECT_TRUE(heard("system"));

    auto ended = test::bounded_get(
        asio::co_spawn(runtime.executor(), end_recording(recorder, runtime), asio::use_future));
    ASSERT_TRUE(ended) << ended.error().message;
    EXPECT_TRUE(ended->from_session);
    bool system_line = false;
    for (const auto& line : ended->transcript.segments) {
      system_line = system_line || line.channel == ChannelKind::System;
    }
    EXPECT_TRUE(system_line);
    // Both record streams were closed.
    EXPECT_EQ(daemon.source_output_count(), streams_before);
  }
}


// The first sample of a track louder than half of full scale; none when there is none.
std::optional<std::size_t> first_click(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(int(samples[i])) > 16000) return i;
  }
  return std::nullopt;
}

// Frames written so far to the running take's microphone track.
std::uint64_t microphone_frames(Recorder& recorder) {
  auto tracks = recorder.take_tracks->lock();
  if (!tracks || !(*tracks)->microphone) return 0;
  return (*tracks)->microphone->frames;
}

// A take on the real captures holds the whole time from its toggle to its end on both tracks, and a click that
// reaches both sources at one moment sits at one place in both.
TEST(RecordingOnPulseAudio, BothTracksOfATakeCoverItsTimeAndLineUp) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  // The microphone hears what the speakers play, so one click reaches both sources at once.
  ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source",
                            "source_name=room master=speakers.monitor format=s16le rate=48000 channels=1 "
                            "source_properties=\"device.description='Room Mic'\""}));
  ASSERT_TRUE(daemon.set_default_source("room"));
  ASSERT_TRUE(daemon.set_default_sink("speakers"));

  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();
  const test::SignedIn signed_in(service, kApp);
  test::TempDir dir;
  auto library = store::open_store(dir / "brunq.sqlite");
  ASSERT_TRUE(library) << library.error().text();

  base::Runtime runtime(2, 2, "pulse-take");
  Recorder recorder(runtime.clock());
  StartDeps deps;
  deps.runtime = &runtime;
  deps.events =
      std::make_shared<host::EventSink>([](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
  deps.client = signed_in.client();
  deps.store = *library;
  deps.capture = std::make_shared<native::pulse::PulseAudioCapture>();
  auto started = test::bounded_get(
      asio::co_spawn(runtime.executor(), start_recording(recorder, std::move(deps), StartRequest{}), asio::use_future));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->system_audio_error, std::nullopt);

  // The take is turned on with the recording, as a recording with every meeting's audio does.
  const auto toggled = std::chrono::steady_clock::now();
  auto opened = test::bounded_get(
      asio::co_spawn(runtime.executor(), open_take(recorder, dir / "recordings"), asio::use_future));
  ASSERT_TRUE(opened) << opened.error().message;

  // Silence, one click of 20 ms, silence: 12 s in all.
  auto click = test::ChildProcess::spawn(
      {"/bin/sh", "-c",
       "sox -q -n -t raw -r 48000 -c 2 -e signed-integer -b 16 -L - synth 0.02 square 1000 vol 0.9 pad 8 4 | "
       "pacat --playback --raw -d speakers --format=s16le --rate=48000 --channels=2"});
  ASSERT_TRUE(click);
  for (auto until = std::chrono::steady_clock::now() + 60s; click->alive() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(click->alive());
  // The take reaches past the click on the microphone too.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       microphone_frames(recorder) < 16 * 48000 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);

  auto finished = test::bounded_get(asio::co_spawn(runtime.executor(), finish_take(recorder), asio::use_future));
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - toggled).count();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->system_file);
  auto microphone = native::read_recording_samples(finished->microphone_file);
  auto system = native::read_recording_samples(*finished->system_file);
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(system);
  const double microphone_seconds = double(microphone->size()) / 48000;
  const double system_seconds = double(system->size()) / 48000;
  // Each track lasts the take's time, less what was still on its way at the end. How much that is depends on
  // each source's delivery latency at that moment (the microphone here is a remapped monitor, a stage more than
  // the system audio), which grows with the machine's load: the bound is generous, and where the two tracks line
  // up is shown by the click below, not by their ends.
  for (const double seconds : {microphone_seconds, system_seconds}) {
    EXPECT_LE(seconds, taken + 0.1);
    EXPECT_GE(seconds, taken - 0.5);
  }
  const auto microphone_click = first_click(*microphone);
  const auto system_click = first_click(*system);
  ASSERT_TRUE(microphone_click);
  ASSERT_TRUE(system_click);
  EXPECT_NEAR(double(*microphone_click) / 48000, double(*system_click) / 48000, 0.1);
  // The click was played 8 s into the player's sound, after the take began.
  EXPECT_GE(double(*system_click) / 48000, 8.0);

  (void)test::bounded_get(asio::co_spawn(runtime.executor(), end_recording(recorder, runtime), asio::use_future));
}

}  // namespace
}  // namespace brunq::recorder
