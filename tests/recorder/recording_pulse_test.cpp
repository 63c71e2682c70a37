// A recording whose captures are the PulseAudio back end on a private daemon: speech fed into the default
// microphone and played into the default sink, against the stand-in service in demo mode with its stand-in
// speech provider, and a library file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>
#include <optional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "host/event_sink.h"
#include "native/linux/pulse_audio.h"
#include "native/recording_wav.h"
#include "recorder/audio_bridge.h"
#include "recorder/end_recording.h"
#include "recorder/pulse_recording.h"
#include "recorder/start_recording.h"
#include "recorder/take.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/headless.h"
#include "support/log_capture.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The default output "speakers" and the default input "room", a microphone that hears what the speakers play, so
// that one click reaches both sources at once.
bool set_up_room(test::PulseDaemon& daemon) {
  return daemon.add_null_sink("speakers", "Speakers") &&
         daemon.pactl({"load-module", "module-remap-source",
                       "source_name=room master=speakers.monitor format=s16le rate=48000 channels=1 "
                       "source_properties=\"device.description='Room Mic'\""}) &&
         daemon.set_default_source("room") && daemon.set_default_sink("speakers");
}

TEST(RecordingOnPulseAudio, SpeechOfEachSourceBecomesALineOfTheRecording) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
  auto microphone = daemon.add_sink_fed_source("speech", "Speech Mic", "s16le", 48000, 1);
  ASSERT_TRUE(microphone);
  ASSERT_TRUE(daemon.set_default_source(microphone->name));
  ASSERT_TRUE(daemon.set_default_sink("speakers"));

  pulse_test::StandinRecording standin;
  ASSERT_TRUE(standin.library) << standin.library.error().text();

  // The fed source reads its sink through a record stream of its own.
  const auto streams_before = daemon.source_output_count();
  {
    base::Runtime runtime(2, 2, "pulse-rec");
    Recorder recorder(runtime.clock());
    auto started = standin.start(recorder, runtime);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->system_audio_error, std::nullopt);
    EXPECT_TRUE(started->holds_library);

    // One source after the other: the stand-in's lines only say how long the speech was, so the same line on
    // both channels is taken for an echo, and the microphone's line then leaves the transcript.
    auto heard = [&](const std::string& channel) {
      for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (standin.stored_channels(started->meeting_id).contains(channel)) return true;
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

// A take on the real captures holds the whole time from its toggle to its end on both tracks, and a click that
// reaches both sources at one moment sits at one place in both.
TEST(RecordingOnPulseAudio, BothTracksOfATakeCoverItsTimeAndLineUp) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(set_up_room(daemon));

  pulse_test::StandinRecording standin;
  ASSERT_TRUE(standin.library) << standin.library.error().text();
  auto& dir = standin.dir;

  base::Runtime runtime(2, 2, "pulse-take");
  Recorder recorder(runtime.clock());
  auto started = standin.start(recorder, runtime);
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
       pulse_test::microphone_frames(recorder) < 16 * 48000 && std::chrono::steady_clock::now() < until;)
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


// A device or the sound server that goes away mid-recording and comes back, beside a control without a loss.
enum class Loss : std::uint8_t { None, Microphone, Output, Daemon };

struct LossCase {
  const char* name;
  Loss loss;
};

// The pages' events, each with when it came.
class Events {
 public:
  struct Seen {
    std::string event;
    nlohmann::ordered_json payload;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<host::EventSink> sink() {
    return std::make_shared<host::EventSink>(
        [this](std::string_view, std::string_view event, const nlohmann::ordered_json& payload) {
          std::lock_guard g(mutex_);
          seen_.push_back(Seen{std::string(event), payload, std::chrono::steady_clock::now()});
        });
  }
  std::vector<Seen> named(std::string_view event) const {
    std::lock_guard g(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.event == event) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class RecordingLosses : public testing::TestWithParam<LossCase> {};

// The user is told within 2 s which source was lost, speech after the return becomes a line of that channel, and
// each track of the take lasts the take's time, as in the control.
TEST_P(RecordingLosses, AreToldAndTheRecordingGoesOnWithTheReturnedDevice) {
  const Loss loss = GetParam().loss;
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  // The microphone hears speech fed into a sink of its own; where the output is lost, that sink would become the
  // default output, so the microphone is a silent source there instead.
  const std::string mic_args = "source_name=speech master=speech_feed.monitor format=s16le rate=48000 channels=1 "
                               "source_properties=\"device.description='Speech Mic'\"";
  std::optional<int> speakers;
  std::optional<int> microphone;
  auto add_devices = [&] {
    speakers = daemon.add_null_sink("speakers", "Speakers");
    ASSERT_TRUE(speakers);
    ASSERT_TRUE(daemon.set_default_sink("speakers"));
    if (loss == Loss::Output) {
      ASSERT_TRUE(
          daemon.pactl({"load-module", "module-null-source", "source_name=speech"}));
    } else {
      ASSERT_TRUE(daemon.pactl({"load-module", "module-null-sink", "sink_name=speech_feed rate=48000 channels=1"}));
      auto module = daemon.pactl({"load-module", "module-remap-source", mic_args});
      ASSERT_TRUE(module);
      microphone = std::stoi(*module);
    }
    ASSERT_TRUE(daemon.set_default_source("speech"));
  };
  add_devices();
  if (HasFatalFailure()) return;

  pulse_test::StandinRecording standin;
  ASSERT_TRUE(standin.library) << standin.library.error().text();
  auto& dir = standin.dir;

  Events events;
  base::Runtime runtime(2, 2, "pulse-loss");
  Recorder recorder(runtime.clock());
  auto started = standin.start(recorder, runtime, events.sink());
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(started->system_audio_error, std::nullopt);
  const auto toggled = std::chrono::steady_clock::now();
  auto opened = test::bounded_get(
      asio::co_spawn(runtime.executor(), open_take(recorder, dir / "recordings"), asio::use_future));
  ASSERT_TRUE(opened) << opened.error().message;
  std::this_thread::sleep_for(1s);  // a second of the take before the loss

  // The loss, for a second and a half.
  const auto lost_at = std::chrono::steady_clock::now();
  switch (loss) {
    case Loss::None:
      break;
    case Loss::Microphone:
      ASSERT_TRUE(daemon.unload_module(*microphone));
      break;
    case Loss::Output:
      ASSERT_TRUE(daemon.unload_module(*speakers));
      break;
    case Loss::Daemon:
      ASSERT_TRUE(daemon.kill_daemon(SIGKILL));
      break;
  }
  std::this_thread::sleep_for(1500ms);
  switch (loss) {
    case Loss::None:
      break;
    case Loss::Microphone:
      ASSERT_TRUE(daemon.pactl({"load-module", "module-remap-source", mic_args}));
      ASSERT_TRUE(daemon.set_default_source("speech"));
      break;
    case Loss::Output:
      ASSERT_TRUE(daemon.add_null_sink("speakers", "Speakers"));
      ASSERT_TRUE(daemon.set_default_sink("speakers"));
      break;
    case Loss::Daemon:
      ASSERT_TRUE(daemon.restart_daemon()) << daemon.failure();
      add_devices();
      if (HasFatalFailure()) return;
      break;
  }

  // Told within 2 s which source was lost; nothing told in the control. A lost daemon takes both.
  const auto problems = events.named("brunq://recording-problem");
  std::set<std::string> told;
  for (const auto& p : problems) {
    EXPECT_LT(p.at - lost_at, 2s) << p.payload.dump();
    EXPECT_FALSE(p.payload.contains("take")) << "the take is kept";
    // The microphone by the name the user knows it; an output's monitor has none.
    const bool microphone = p.payload["channel"] == "microphone";
    EXPECT_EQ(p.payload["device"], microphone ? nlohmann::ordered_json("Speech Mic") : nlohmann::ordered_json(nullptr))
        << p.payload.dump();
    told.insert(p.payload["channel"].get<std::string>());
  }
  const std::set<std::string> expected = loss == Loss::None         ? std::set<std::string>{}
                                         : loss == Loss::Microphone ? std::set<std::string>{"microphone"}
                                         : loss == Loss::Output     ? std::set<std::string>{"system"}
                                                                    : std::set<std::string>{"microphone", "system"};
  EXPECT_EQ(told, expected);

  // Speech after the return becomes a line of its channel.
  const std::string channel = loss == Loss::Output ? "system" : "microphone";
  std::optional<test::ChildProcess> speech =
      loss == Loss::Output
          ? daemon.play_speech("speakers", "Good morning, the build is green again, and the release is ready.")
          : test::ChildProcess::spawn(
                {"/bin/sh", "-c",
                 "espeak-ng --stdout 'Hello everyone, thanks for joining the weekly sync.' | sox -q -t wav - -t raw "
                 "-r 48000 -c 1 -e signed-integer -b 16 -L - | pacat --playback --raw -d speech_feed "
                 "--format=s16le --rate=48000 --channels=1"});
  ASSERT_TRUE(speech);
  bool heard = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !heard && std::chrono::steady_clock::now() < until;) {
    heard = standin.stored_channels(started->meeting_id).contains(channel);
    if (!heard) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(heard) << "no " << channel << " line after the return";
  // Each lost source's return is told, once, after it has held for a while.
  auto returned = [&] {
    std::multiset<std::string> channels;
    for (const auto& r : events.named(kDeviceBackEvent)) channels.insert(r.payload["channel"].get<std::string>());
    return channels;
  };
  for (auto until = std::chrono::steady_clock::now() + 15s;
       returned().size() < expected.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(returned(), std::multiset<std::string>(expected.begin(), expected.end()));

  auto finished = test::bounded_get(asio::co_spawn(runtime.executor(), finish_take(recorder), asio::use_future));
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - toggled).count();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(finished->system_file);
  auto microphone_samples = native::read_recording_samples(finished->microphone_file);
  auto system_samples = native::read_recording_samples(*finished->system_file);
  ASSERT_TRUE(microphone_samples && system_samples);
  // Each track lasts the take's time, the gap kept as silence, less what was still on its way at the end (the
  // bounds of the test above).
  for (const double seconds : {double(microphone_samples->size()) / 48000, double(system_samples->size()) / 48000}) {
    EXPECT_LE(seconds, taken + 0.1);
    EXPECT_GE(seconds, taken - 0.5);
  }

  auto ended = test::bounded_get(asio::co_spawn(runtime.executor(), end_recording(recorder, runtime), asio::use_future));
  EXPECT_TRUE(ended) << ended.error().message;
}

INSTANTIATE_TEST_SUITE_P(Losses, RecordingLosses,
                         testing::Values(LossCase{"Control", Loss::None}, LossCase{"MicrophoneUnplugged", Loss::Microphone},
                                         LossCase{"OutputUnplugged", Loss::Output},
                                         LossCase{"DaemonRestarted", Loss::Daemon}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a frozen program

// Where the loud stretches of a signal begin, in seconds.
template <typename Sample>
std::vector<double> loud_starts(const std::vector<Sample>& samples, double rate, double threshold) {
  std::vector<double> at;
  bool loud = false;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool now = std::abs(static_cast<double>(samples[i])) > threshold;
    if (now && !loud && (at.empty() || static_cast<double>(i) / rate - at.back() > 0.5)) at.push_back(double(i) / rate);
    loud = now;
  }
  return at;
}

// As the program's take end: asks the running bridge to place the audio still waiting for its place, then takes
// the tracks out; none when the bridge did not answer within 20 s.
std::optional<TakeTracks> take_placed_tracks(base::Poisonable<TakeTracks>& tracks) {
  auto [wanted, placed] = base::make_channel<std::monostate>(1);
  {
    auto guard = tracks.lock();
    (*guard)->placing_wanted = std::move(wanted);
  }
  if (!placed.recv_for(20s)) return std::nullopt;
  auto guard = tracks.lock();
  return std::exchange(**guard, TakeTracks{});
}

// Records both default sources through the captures, the audio bridge and a take for `length` of the steady
// clock and on until "played" is in `dir` (what was to be recorded has played), then writes into `dir` the tracks
// ("mic.wav", "sys.wav") and, in "result", the take's time and where the loud stretches begin in each stream.
// "started" says when the take began. Returns 0, else what failed.
int record_takes(const std::filesystem::path& dir, std::chrono::seconds length) {
  auto [chunks, capture] = native::make_capture_channel();
  native::pulse::PulseAudioCapture pulse;
  auto microphone = pulse.start_microphone(std::nullopt, chunks);
  auto system = pulse.start_system_audio(chunks);
  chunks.reset();
  if (!microphone || !system) return 2;
  auto tracks = std::make_shared<base::Poisonable<TakeTracks>>();
  auto mic_track = create_track_writer(dir / "mic.wav");
  auto sys_track = create_track_writer(dir / "sys.wav");
  if (!mic_track || !sys_track) return 3;
  const auto since = std::chrono::steady_clock::now();
  {
    auto guard = tracks->lock();
    (*guard)->microphone = std::move(*mic_track);
    (*guard)->system = std::move(*sys_track);
    (*guard)->since = since;
  }
  auto [mic_tx, mic_rx] = base::make_channel<StreamBlock>(256);
  auto [sys_tx, sys_rx] = base::make_channel<StreamBlock>(256);
  std::vector<float> streams[2];
  std::thread readers[2] = {
      std::thread([&, rx = std::move(mic_rx)]() mutable {
        while (auto b = rx.recv()) streams[0].insert(streams[0].end(), b->begin(), b->end());
      }),
      std::thread([&, rx = std::move(sys_rx)]() mutable {
        while (auto b = rx.recv()) streams[1].insert(streams[1].end(), b->begin(), b->end());
      })};
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  std::thread bridge(audio_clock_thread,
                     AudioBridgeInputs{std::move(capture),
                                       {{native::AudioSource::Microphone, std::move(mic_tx)},
                                        {native::AudioSource::System, std::move(sys_tx)}},
                                       flag(),
                                       flag(),
                                       flag(),
                                       nullptr,
                                       tracks,
                                       {},
                                       {},
                                       0});
  std::ofstream(dir / "started.tmp") << "started";
  std::filesystem::rename(dir / "started.tmp", dir / "started");

  std::this_thread::sleep_until(since + length);
  if (!test::Headless::eventually([&] { return std::filesystem::exists(dir / "played"); }, 60s)) return 7;
  std::optional<TakeTracks> taken = take_placed_tracks(*tracks);
  if (!taken) return 6;
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  const bool finished = finish_track(std::move(*taken->microphone)) && finish_track(std::move(*taken->system));
  native::stop_capture(*microphone);
  native::stop_capture(system->handle);
  bridge.join();
  for (auto& r : readers) r.join();
  if (!finished) return 4;
  std::ofstream out(dir / "result");
  out << recorded << "\n";
  for (const auto& stream : streams) {
    for (double t : loud_starts(stream, kStreamSampleRate, 0.5)) out << t << " ";
    out << "\n";
  }
  out.close();
  return 0;
}

// "<folder>:<seconds>": the job of the recording child (the test below), set only in its environment.
constexpr const char* kFrozenChildJob = "BRUNQ_FROZEN_CHILD_JOB";

// The recording child of the test after it, run in a process of its own; does nothing elsewhere.
TEST(RecordingOnPulseAudio, DISABLED_RecordingChild) {
  const char* job = std::getenv(kFrozenChildJob);
  if (!job) return;
  const std::string text(job);
  const auto colon = text.rfind(':');
  _exit(record_takes(text.substr(0, colon), std::chrono::seconds(std::stoi(text.substr(colon + 1)))));
}

struct FrozenRun {
  double recorded = 0.0;                      // the take's time
  double microphone_seconds = 0.0;            // each track's length
  double system_seconds = 0.0;
  std::vector<double> clicks[4];  // microphone track, system track, microphone stream, system stream
};

// What is stopped in the middle of a run.
enum class Stopped : std::uint8_t { Nothing, Program, SoundServer };

// A click of 20 ms into the speakers after `before` s of silence, followed by `after` s of silence.
std::optional<test::ChildProcess> play_click(int before, int after) {
  return test::ChildProcess::spawn(
      {"/bin/sh", "-c",
       "sox -q -n -t raw -r 48000 -c 2 -e signed-integer -b 16 -L - synth 0.02 square 1000 vol 0.9 pad " +
           std::to_string(before) + " " + std::to_string(after) +
           " | pacat --playback --raw -d speakers --format=s16le --rate=48000 --channels=2"});
}

// The sound server stopped for `freeze` between two clicks (`clicks` and `second`, the players).
void click_around_a_server_stop(test::PulseDaemon& daemon, const std::filesystem::path& dir,
                                std::chrono::seconds freeze, std::optional<test::ChildProcess>& clicks,
                                std::optional<test::ChildProcess>& second) {
  // A click before the stop and one after the return, each from a player of its own. On its return the server
  // renders the time it missed at once, in the burst it hands over, and plays there, faster than they play, the
  // audio its players queued and whatever a player can hand over meanwhile: the first player has ended when the
  // server stops, and the second starts once the server has caught up. A recorder of the speakers' monitor tells
  // when it has: the time it has been handed since its first frame comes within 0.5 s of the time since then.
  const auto monitor_file = dir / "monitor.raw";
  auto monitor = test::ChildProcess::spawn(
      {"/bin/sh", "-c",
       "exec parec --raw -d speakers.monitor --format=s16le --rate=48000 --channels=1 --latency-msec=20 > '" +
           monitor_file.string() + "'"});
  EXPECT_TRUE(monitor);
  auto monitor_seconds = [&] {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(monitor_file, ec);
    return ec ? 0.0 : double(bytes) / (48000 * 2);
  };
  EXPECT_TRUE(test::Headless::eventually([&] { return monitor_seconds() > 0; }, 20s))
      << "the speakers' monitor gave nothing";
  const auto first_frame = std::chrono::steady_clock::now();
  clicks = play_click(1, 1);
  EXPECT_TRUE(clicks);
  EXPECT_TRUE(test::Headless::eventually([&] { return !clicks || !clicks->alive(); }, 20s))
      << "the first click's player did not end";
  // The fault itself: the server stays stopped for `freeze` of real time (its clock is the machine's).
  EXPECT_TRUE(daemon.signal_daemon(SIGSTOP));
  std::this_thread::sleep_for(freeze);
  EXPECT_TRUE(daemon.signal_daemon(SIGCONT));
  EXPECT_TRUE(test::Headless::eventually(
      [&] {
        const std::chrono::duration<double> since_first = std::chrono::steady_clock::now() - first_frame;
        return monitor_seconds() >= since_first.count() - 0.5;
      },
      20s))
      << "the server did not catch up: its monitor gave " << monitor_seconds() << " s";
  // The second click plays 1 s after.
  second = play_click(1, 1);
  EXPECT_TRUE(second);
}

// What a recording of record_clicks left in `dir`: the clicks it found in each stream, and its tracks' clicks
// and lengths.
std::optional<FrozenRun> read_frozen_run(const std::filesystem::path& dir) {
  FrozenRun run;
  std::ifstream in(dir / "result");
  std::string line;
  std::getline(in, line);
  run.recorded = std::stod(line);
  for (int k = 2; k < 4; ++k) {
    std::getline(in, line);
    std::istringstream values(line);
    for (double t; values >> t;) run.clicks[k].push_back(t);
  }
  auto microphone = native::read_recording_samples(dir / "mic.wav");
  auto system = native::read_recording_samples(dir / "sys.wav");
  if (!microphone || !system) return std::nullopt;
  run.microphone_seconds = double(microphone->size()) / 48000;
  run.system_seconds = double(system->size()) / 48000;
  run.clicks[0] = loud_starts(*microphone, 48000, 16000);
  run.clicks[1] = loud_starts(*system, 48000, 16000);
  return run;
}

// Records for `length`, and on until the clicks have played, while two clicks play into the speakers, 6 s apart;
// with `freeze`, the recording program is stopped (SIGSTOP) that long from 3 s after their playing began. With the
// sound server the one stopped, it is stopped once the first click has played, and the second plays 1 s after it
// has caught up on its return. The recording runs in a child process, except while the sound server is the one
// stopped: then on a thread of this one.
std::optional<FrozenRun> record_clicks(test::PulseDaemon& daemon, Stopped stopped, std::chrono::seconds freeze,
                                       std::chrono::seconds length) {
  test::TempDir dir;
  pid_t child = -1;
  std::thread recorder;
  int recorder_result = -1;
  if (stopped == Stopped::SoundServer) {
    recorder = std::thread([&] { recorder_result = record_takes(dir.path(), length); });
  } else {
    // A process of its own, started afresh: a sound-server client refuses to work in a copy of a process that
    // used one before.
    const std::string job = dir.path().string() + ":" + std::to_string(length.count());
    child = fork();
    if (child == 0) {
      setenv(kFrozenChildJob, job.c_str(), 1);
      execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=RecordingOnPulseAudio.DISABLED_RecordingChild",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      _exit(5);
    }
    if (child < 0) return std::nullopt;
  }
  // The recording's end: 0, or what failed.
  auto reap = [&](std::chrono::seconds limit) {
    if (recorder.joinable()) {
      recorder.join();
      return recorder_result;
    }
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(20ms);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  if (!std::filesystem::exists(dir / "started")) {
    ADD_FAILURE() << "the recording did not start; it ended with " << reap(5s);
    return std::nullopt;
  }
  auto send = [&](int sig) {
    return stopped == Stopped::SoundServer ? daemon.signal_daemon(sig) : kill(child, sig) == 0;
  };
  // The players play on until the recording has ended.
  std::optional<test::ChildProcess> clicks, second;
  if (stopped != Stopped::SoundServer) {
    // 1 s of silence, a click, 6 s, a click, 1 s, from one player; the program's stop falls between the clicks.
    clicks = test::ChildProcess::spawn(
        {"/bin/sh", "-c",
         "{ sox -q -n -t raw -r 48000 -c 2 -e signed-integer -b 16 -L - synth 0.02 square 1000 vol 0.9 pad 1 6; "
         "sox -q -n -t raw -r 48000 -c 2 -e signed-integer -b 16 -L - synth 0.02 square 1000 vol 0.9 pad 0 1; } | "
         "pacat --playback --raw -d speakers --format=s16le --rate=48000 --channels=2"});
    EXPECT_TRUE(clicks);
    if (stopped == Stopped::Program) {
      // The stop itself is the fault: its length is waited out.
      std::this_thread::sleep_for(3s);
      EXPECT_TRUE(send(SIGSTOP));
      std::this_thread::sleep_for(freeze);
      EXPECT_TRUE(send(SIGCONT));
    }
  } else {
    click_around_a_server_stop(daemon, dir.path(), freeze, clicks, second);
  }
  // Each player ends once the server has played all it gave, the second of silence after its last click too: the
  // recording may end (however long a busy computer took to start the players).
  for (auto* player : {&clicks, &second}) {
    EXPECT_TRUE(test::Headless::eventually([&] { return !*player || !(*player)->alive(); }, 60s))
        << "a player did not end";
  }
  std::ofstream(dir / "played") << "played";
  const int status = reap(60s);
  if (status != 0) {
    ADD_FAILURE() << "the recording ended with " << status;
    return std::nullopt;
  }
  return read_frozen_run(dir.path());
}

// The run without a stop, made once for the tests that compare with it.
const FrozenRun* control_run(test::PulseDaemon& daemon) {
  static const std::optional<FrozenRun> control = record_clicks(daemon, Stopped::Nothing, 0s, 10s);
  return control ? &*control : nullptr;
}

const char* const kRunParts[4] = {"microphone track", "system track", "microphone stream", "system stream"};

// Each track of `run` lasts the take's time: never longer, and shorter by what was still on its way at the end,
// which grows with the load of the machine. Both clicks are in each track and each stream (true when they are).
bool expect_whole_take(const FrozenRun& run) {
  for (const double seconds : {run.microphone_seconds, run.system_seconds}) {
    EXPECT_LE(seconds, run.recorded + 0.1);
    EXPECT_GE(seconds, run.recorded - 1.0);
  }
  bool clicks = true;
  for (int k = 0; k < 4; ++k) {
    std::ostringstream at;
    for (double t : run.clicks[k]) at << " " << t;
    EXPECT_EQ(run.clicks[k].size(), 2u) << kRunParts[k] << ": clicks at" << at.str() << " s of a " << run.recorded
                                        << " s take";
    clicks = clicks && run.clicks[k].size() == 2;
  }
  return clicks;
}

// A program stopped for 3 s (SIGSTOP) in the middle of a take, on the real captures: the sound server kept the
// streams' audio meanwhile, and the take comes out as a control run's does: each track as long as the take,
// and the clicks played before and after the stop as far apart in the tracks and the streams as they were played.
// Without the stop, the same run is the control.
TEST(RecordingOnPulseAudio, AProgramStoppedForSecondsKeepsItsTracksAndStreamsOnTheTakesTime) {
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(set_up_room(daemon));

  const FrozenRun* control = control_run(daemon);
  ASSERT_TRUE(control);
  const auto frozen = record_clicks(daemon, Stopped::Program, 12s, 22s);
  ASSERT_TRUE(frozen);
  for (const FrozenRun* run : {control, &*frozen}) {
    SCOPED_TRACE(run == control ? "control" : "stopped");
    if (!expect_whole_take(*run)) continue;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(kRunParts[k]);
      // Played 6.02 s apart. The system audio's silence fill, which covers packets late by more than 80 ms, may
      // put a little more between them in any run.
      EXPECT_NEAR(run->clicks[k][1] - run->clicks[k][0], 6.02, 0.2);
    }
  }
}

// The sound server stopped for 10 s (SIGSTOP) in the middle of a take. Its sinks are timer-driven: on its return
// it renders the time it missed at once, and each record stream gets what the server kept of that time in one
// burst, the system audio's on top of the silence its capture gave while nothing came. The take comes out as the
// control's: each track as long as the take, each click at one place in both tracks and in both streams, and no
// source's rate taken from the burst.
TEST(RecordingOnPulseAudio, ASoundServerStoppedForSecondsLeavesBothTracksOnTheTakesTime) {
  test::LogCapture logs("warn,brunq_desktop_lib=info");
  test::PulseDaemon daemon;
  BRUNQ_REQUIRE_PULSE_DAEMON(daemon);
  ASSERT_TRUE(set_up_room(daemon));

  const FrozenRun* control = control_run(daemon);
  ASSERT_TRUE(control);
  const auto stalled = record_clicks(daemon, Stopped::SoundServer, 10s, 22s);
  ASSERT_TRUE(stalled);
  for (const FrozenRun* run : {control, &*stalled}) {
    SCOPED_TRACE(run == control ? "control" : "server stopped");
    if (!expect_whole_take(*run)) continue;
    // Both sources hear each click at one moment: it sits at one place in both tracks, and as far after the first
    // click in both streams (each stream begins with its source's first audio).
    for (std::size_t click = 0; click < 2; ++click) {
      EXPECT_NEAR(run->clicks[1][click], run->clicks[0][click], 0.1) << "click " << click << " in the tracks";
    }
    EXPECT_NEAR(run->clicks[3][1] - run->clicks[3][0], run->clicks[2][1] - run->clicks[2][0], 0.1)
        << "the clicks in the streams";
  }
  // What the system audio's burst stood for (time its silence fill already gave) is left out, and told, once.
  int told = 0;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(" delivers "), std::string::npos) << line;
    told += line.starts_with("warn brunq_desktop_lib::recorder audio: System audio of ") &&
                    line.find("left out") != std::string::npos
                ? 1
                : 0;
  }
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace brunq::recorder
