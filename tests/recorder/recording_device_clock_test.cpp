// A recording of microphones on crystals of their own: pipe sources that claim a nominal rate, fed by a device
// thread at a chosen real rate with clicks and tones at known real times, on a private PulseAudio daemon, against
// the stand-in service and provider. The take's tracks (and the provider's stream) are checked for where the
// clicks land, what was padded or left out, which rates were logged, and what the conversion did to the sound.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <map>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/recording_wav.h"
#include "recorder/end_recording.h"
#include "recorder/pulse_recording.h"
#include "recorder/take.h"
#include "recorder/take_tracks.h"
#include "support/bounded_wait.h"
#include "support/headless.h"
#include "support/log_capture.h"
#include "support/pulse_daemon.h"
#include "support/tone_power.h"
#include "support/tone_analysis.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using pulse_test::PipeDevice;
using Clock = std::chrono::steady_clock;

// The two tracks of a finished take.
struct Tracks {
  std::vector<std::int16_t> microphone;
  std::vector<std::int16_t> system;
  Clock::time_point since;  // the take's start: track time 0
  std::filesystem::path microphone_file;
};

// One recording on a private daemon: devices added as pipe sources (the first is the default microphone), a
// null sink "speakers" as the default output, the stand-ins, a recording with a take from the start.
class DeviceRecording : public testing::Test {
 protected:
  void SetUp() override {
    // A device writing into a FIFO whose reader has gone gets an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    if (recorder_ && !ended_) end();
    // What the recorder told about the audio's time, for a failure's reader.
    if (HasFailure()) {
      for (const auto& line : logs_.lines())
        if (line.find("audio") != std::string::npos) std::cerr << line << "\n";
    }
  }

  // The sound server and this program on the last two processors beside four busy loops. Before start_daemon().
  void busy() {
    busy_.emplace(2, 4);
    ASSERT_TRUE(busy_->busy());
  }

  void start_daemon() {
    daemon_.emplace();
    BRUNQ_REQUIRE_PULSE_DAEMON(*daemon_);
    ASSERT_TRUE(daemon_->add_null_sink("speakers", "Speakers"));
    ASSERT_TRUE(daemon_->set_default_sink("speakers"));
  }

  // A pipe source `name` claiming `claimed` Hz, fed at `rate` frames a real second; the first is the default.
  PipeDevice* add_microphone(const std::string& name, unsigned claimed, double rate, PipeDevice::Signal signal) {
    auto source = daemon_->add_pipe_source(name, "USB Mic " + name, "s16le", claimed, 1);
    EXPECT_TRUE(source) << daemon_->log_text();
    if (!source) return nullptr;
    if (devices_.empty()) {
      EXPECT_TRUE(daemon_->set_default_source(name));
    }
    devices_.push_back(std::make_unique<PipeDevice>(source->fifo, rate, std::move(signal), cpus()));
    return devices_.back().get();
  }

  // Clicks played into the speakers from a file, `every` seconds apart from 0.5 s after the player's start on,
  // at the speakers' own pace; when the player started, less its latency (which is not known).
  Clock::time_point play_clicks(double every, int count) {
    const auto file = daemon_->dir() / "clicks.raw";
    {
      std::vector<std::int16_t> samples(std::size_t((0.5 + every * count) * 48000), 0);
      for (int k = 0; k < count; ++k) {
        const auto at = std::size_t((0.5 + every * k) * 48000);
        for (std::size_t i = 0; i < 960; ++i) samples[at + i] = (i / 24) % 2 ? 29490 : -29490;
      }
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    }
    // A buffer of a second, on the processors the busy loops leave free: the player never runs dry, even with
    // the sound server starved, which would put its clicks later than this test takes them to be. It says so
    // when it does (verbose: "Stream underrun.").
    std::string command = "exec pacat -v --playback --raw -d speakers --format=s16le --rate=48000 --channels=1 "
                          "--latency-msec=1000 '" + file.string() + "' 2> '" + player_log().string() + "'";
    if (const auto free = cpus()) {
      std::string list;
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &*free)) list += (list.empty() ? "" : ",") + std::to_string(c);
      command = "exec taskset -c " + list + " /bin/sh -c \"" + command + "\"";
    }
    const auto started = Clock::now();
    player_ = test::ChildProcess::spawn({"/bin/sh", "-c", command});
    EXPECT_TRUE(player_);
    return started;
  }

  std::filesystem::path player_log() const { return daemon_->dir() / "player.log"; }
  // The player ran dry: what it played after that came later than it was meant to.
  bool player_ran_dry() const {
    std::ifstream in(player_log());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("underrun") != std::string::npos;
  }

  // Starts the recording and its take; `before` runs right before the recording starts.
  void start(const std::function<void()>& before = {}) {
    standin_.emplace();
    ASSERT_TRUE(standin_->library) << standin_->library.error().text();
    runtime_.emplace(2, 2, "pulse-clock");
    recorder_.emplace(runtime_->clock());
    if (before) before();
    auto started = standin_->start(*recorder_, *runtime_);
    ASSERT_TRUE(started) << started.error().message;
    auto opened = test::bounded_get(asio::co_spawn(
        runtime_->executor(), open_take(*recorder_, standin_->dir / "recordings"), asio::use_future));
    ASSERT_TRUE(opened) << opened.error().message;
    auto since = pulse_test::take_since(*recorder_);
    ASSERT_TRUE(since);
    since_ = *since;
  }

  // Waits until real time `at` has come and the take's microphone track holds the audio captured by then.
  void record_until(Clock::time_point at) {
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(at - Clock::now()) + 60s;
    const double needed = std::chrono::duration<double>(at - since_).count() * 48000;
    EXPECT_TRUE(test::Headless::eventually(
        [&] { return Clock::now() >= at && double(pulse_test::microphone_frames(*recorder_)) >= needed; },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit)))
        << "the take's microphone track holds " << pulse_test::microphone_frames(*recorder_) / 48000.0 << " s";
  }

  Tracks finish() {
    Tracks tracks{{}, {}, since_, {}};
    auto finished =
        test::bounded_get(asio::co_spawn(runtime_->executor(), finish_take(*recorder_), asio::use_future));
    EXPECT_TRUE(finished);
    if (finished) {
      tracks.microphone_file = finished->microphone_file;
      if (auto mic = native::read_recording_samples(finished->microphone_file)) tracks.microphone = std::move(*mic);
      if (finished->system_file) {
        if (auto sys = native::read_recording_samples(*finished->system_file)) tracks.system = std::move(*sys);
      }
    }
    end();
    return tracks;
  }

  void end() {
    ended_ = true;
    (void)test::bounded_get(
        asio::co_spawn(runtime_->executor(), end_recording(*recorder_, *runtime_), asio::use_future));
  }

  std::optional<cpu_set_t> cpus() const { return busy_ ? busy_->others() : std::nullopt; }

  // Whether the source `name` is being recorded (the sound server reads it for a stream).
  bool source_running(const std::string& name) {
    const auto sources = daemon_->pactl({"list", "short", "sources"});
    if (!sources) return false;
    std::istringstream in(*sources);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string index, source, driver;
      fields >> index >> source;
      if (source == name) return line.find("RUNNING") != std::string::npos;
    }
    return false;
  }

  test::LogCapture logs_{"warn,brunq_desktop_lib=info"};
  std::optional<pulse_test::BusyCores> busy_;
  std::optional<test::PulseDaemon> daemon_;
  std::optional<test::ChildProcess> player_;
  std::vector<std::unique_ptr<PipeDevice>> devices_;
  std::optional<pulse_test::StandinRecording> standin_;
  std::optional<base::Runtime> runtime_;
  std::optional<Recorder> recorder_;
  Clock::time_point since_{};
  bool ended_ = false;
};

// The steady clock's moment at `real` seconds.
Clock::time_point at_real(double real) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(real)));
}

// Clicks at real times: `count` of them, `every` seconds apart from `first` (real seconds), once `first` is set.
class ClickTimes {
 public:
  ClickTimes(double every, int count) : every_(every), count_(count) {}
  void begin(double first) { first_ = first; }
  double at(int k) const { return first_ + every_ * k; }
  int count() const { return count_; }
  float operator()(double real) const {
    const double first = first_.load();
    if (real < first - 0.1) return 0.0f;
    const int k = int(std::lround((real - first) / every_));
    if (k < 0 || k >= count_) return 0.0f;
    return pulse_test::click_at(real, first + every_ * k);
  }

 private:
  double every_;
  int count_;
  std::atomic<double> first_{1e300};
};

// How far each click of `times` lies in `track` from where its real time, `latency` later, falls on the take's
// time (none: not found within 1.4 s).
std::vector<std::optional<double>> click_errors(const std::vector<std::int16_t>& track, const ClickTimes& times,
                                                Clock::time_point since, double latency = 0.0) {
  const auto found = pulse_test::clicks_in(track);
  std::vector<std::optional<double>> errors;
  for (int k = 0; k < times.count(); ++k) {
    const double expected = times.at(k) + latency - pulse_test::real_seconds(since);
    std::optional<double> error;
    for (double t : found) {
      if (std::abs(t - expected) < 1.4 && (!error || std::abs(t - expected) < std::abs(*error))) error = t - expected;
    }
    errors.push_back(error);
  }
  return errors;
}

// Each click's error, and where the track's clicks are (seconds of the track).
std::string describe(const std::vector<std::optional<double>>& errors, const std::vector<std::int16_t>& track) {
  std::ostringstream out;
  for (const auto& e : errors) {
    if (e) out << " " << std::lround(*e * 1000) << " ms";
    else out << " missing";
  }
  out << " (a track of " << double(track.size()) / 48000 << " s, clicks at";
  for (double t : pulse_test::clicks_in(track)) out << " " << t;
  out << ")";
  return out.str();
}

// ---- Clicks on a microphone 0.5 % fast (and one 0.5 % slow), beside clicks played into the speakers at the same
// moments, on idle and busy processors and with the first seconds handed over late.

struct ClickCase {
  const char* name;
  double rate;
  bool busy;
  std::chrono::milliseconds late;  // the first 2.5 s of the recording handed over this late
  double every = 3.0;              // seconds between clicks
  int clicks = 8;
};

class ClickPlaces : public DeviceRecording, public testing::WithParamInterface<ClickCase> {
 protected:
  // Starts the recording with `usb` handing over `late` (none when 0) from before the start until 2.5 s after the
  // sound server began to record it for the recording, however long the rest of the start takes. (Counted from the
  // end of the start, a slow start would keep it late longer than the take's start waits for.) Whether the server
  // recorded the device.
  bool start_late(PipeDevice* usb, std::chrono::milliseconds late) {
    std::thread watcher;
    bool recorded = late == 0ms;
    start([&] {
      if (late == 0ms) return;
      usb->hand_over_late(late, 120s);
      watcher = std::thread([&] {
        recorded = test::Headless::eventually([&] { return source_running("usb"); }, 60s);
        usb->hand_over_late(late, recorded ? 2500ms : 0ms);
      });
    });
    if (watcher.joinable()) watcher.join();
    return recorded;
  }
};

// Nothing padded, nothing left out, every click found within 60 ms of its real time in each track and the tracks
// within 60 ms of each other. After a late start, the clicks from 10 s on and the take's first click, which came
// late, are held to it too.
TEST_P(ClickPlaces, EveryClickSitsAtItsRealTimeInEachTrack) {
  const auto& param = GetParam();
  if (param.busy) busy();
  if (HasFatalFailure()) return;
  start_daemon();
  if (HasFatalFailure() || IsSkipped()) return;
  const auto clicks = std::make_shared<ClickTimes>(param.every, param.clicks);
  PipeDevice* usb = add_microphone("usb", 48000, param.rate, [clicks](std::uint64_t, double t) { return (*clicks)(t); });
  ASSERT_TRUE(usb);
  // The recording's first 2.5 s are late.
  const bool recorded = start_late(usb, param.late);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(recorded) << "the sound server never recorded the device";
  clicks->begin(pulse_test::real_seconds(play_clicks(param.every, param.clicks)) + 0.5);
  record_until(at_real(clicks->at(clicks->count() - 1) + 2.5));
  const auto tracks = finish();

  const auto microphone = click_errors(tracks.microphone, *clicks, tracks.since);
  // The speakers' player adds a latency of its own, not known: the system track's clicks are taken against its
  // first.
  const auto system_clicks = pulse_test::clicks_in(tracks.system);
  const double expected_first = clicks->at(0) - pulse_test::real_seconds(tracks.since);
  const auto first_played = std::find_if(system_clicks.begin(), system_clicks.end(),
                                         [&](double t) { return t > expected_first - 0.1; });
  ASSERT_NE(first_played, system_clicks.end()) << "no click in the system track";
  const auto system = click_errors(tracks.system, *clicks, tracks.since, *first_played - expected_first);
  SCOPED_TRACE("microphone clicks:" + describe(microphone, tracks.microphone) +
               "; system clicks:" + describe(system, tracks.system) + "; take began at " +
               std::to_string(clicks->at(0) - pulse_test::real_seconds(tracks.since)) + " s before the first click");
  // A player that ran dry (a starved sound server can leave it so) played its later clicks late by an unknown
  // amount: the system track then tells nothing, and the microphone's clicks alone are held.
  const bool system_known = !player_ran_dry();
  for (int k = 0; k < clicks->count(); ++k) {
    const double in_take = clicks->at(k) - pulse_test::real_seconds(tracks.since);
    const bool held = param.late == 0ms || k == 0 || in_take >= 10.0;
    EXPECT_TRUE(microphone[k]) << "microphone click " << k;
    if (held && microphone[k]) {
      EXPECT_LE(std::abs(*microphone[k]), 0.060) << "microphone click " << k << " at " << in_take << " s";
    }
    if (!system_known) continue;
    EXPECT_TRUE(system[k]) << "system click " << k;
    if (!held || !microphone[k] || !system[k]) continue;
    EXPECT_LE(std::abs(*system[k]), 0.060) << "system click " << k << " at " << in_take << " s";
    EXPECT_LE(std::abs(*microphone[k] - *system[k]), 0.060) << "click " << k << " between the tracks";
  }
  if (!system_known) std::cerr << "the speakers' player ran dry: the system track's clicks are not held\n";
  for (const auto& line : pulse_test::padded_or_left_out(logs_.lines())) ADD_FAILURE() << line;
}

INSTANTIATE_TEST_SUITE_P(
    Microphones, ClickPlaces,
    testing::Values(ClickCase{"Fast", 48240.0, false, 0ms}, ClickCase{"Slow", 47760.0, false, 0ms},
                    ClickCase{"FastLateStart300ms", 48240.0, false, 300ms},
                    ClickCase{"FastLateStart600ms", 48240.0, false, 600ms},
                    ClickCase{"FastOnBusyCores", 48240.0, true, 0ms},
                    ClickCase{"FastOnBusyCoresLateStart600ms", 48240.0, true, 600ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten minutes on busy processors, twice: too long for every run of the suite, run by hand with
// --gtest_also_run_disabled_tests --gtest_filter='DISABLED_TenMinutes/*'.
INSTANTIATE_TEST_SUITE_P(DISABLED_TenMinutes, ClickPlaces,
                         testing::Values(ClickCase{"FastOnBusyCores", 48240.0, true, 0ms, 10.0, 60},
                                         ClickCase{"FastOnBusyCoresAgain", 48240.0, true, 0ms, 10.0, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A nominal microphone: its audio goes into the take as it came, never converted.

// Noise at a tenth of full scale, the same for the same frame: every stretch of it is found again where it is.
float noise(std::uint64_t frame) {
  std::uint64_t z = frame + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return float(double(z >> 11) / double(1ull << 53) * 0.2 - 0.1);
}

// The track's 20 ms pieces: copies of the device's frames (at any place), silence, or neither (converted).
struct Pieces {
  int copied = 0;
  int silent = 0;
  int other = 0;
  std::vector<double> other_at;  // where the pieces of neither kind begin, in seconds of the track
  std::vector<int> other_zeros;  // and how many of their samples are 0
};

// Each piece is looked for first where the last one was found, then within `search` of it (12 s: a freeze's
// audio set aside; 0.1 s once many pieces in a row were found nowhere, which a converted track is).
Pieces pieces_of(const std::vector<std::int16_t>& track, const PipeDevice& device, Clock::time_point since,
                 double device_seconds) {
  // The device's frames as the take writes a copy of them, to a step of the 16-bit scale (the sound server
  // hands 16-bit frames over as floats, the take scales them back).
  const auto count = static_cast<std::ptrdiff_t>(device_seconds * device.rate());
  std::vector<std::int16_t> copy(static_cast<std::size_t>(count));
  for (std::ptrdiff_t n = 0; n < count; ++n) copy[std::size_t(n)] = device.sample(std::uint64_t(n));
  constexpr std::ptrdiff_t kPiece = 960;
  auto same = [&](std::ptrdiff_t i, std::ptrdiff_t n, std::ptrdiff_t length) {
    if (n < 0 || n + length > count) return false;
    for (std::ptrdiff_t k = 0; k < length; ++k)
      if (std::abs(int(track[std::size_t(i + k)]) - int(copy[std::size_t(n + k)])) > 1) return false;
    return true;
  };
  Pieces pieces;
  std::ptrdiff_t offset = std::ptrdiff_t(device.seconds_at(since) * device.rate());
  int missed = 0;
  for (std::ptrdiff_t i = 0; i + kPiece <= std::ptrdiff_t(track.size()); i += kPiece) {
    const auto* piece = &track[std::size_t(i)];
    if (std::all_of(piece, piece + kPiece, [](std::int16_t s) { return s == 0; })) {
      ++pieces.silent;
      continue;
    }
    bool found = same(i, i + offset, kPiece);
    const std::ptrdiff_t search = std::ptrdiff_t((missed > 20 ? 0.1 : 12.0) * device.rate());
    for (std::ptrdiff_t d = 1; !found && d <= search; ++d) {
      for (const std::ptrdiff_t at : {offset + d, offset - d}) {
        if (same(i, i + at, 4) && same(i, i + at, kPiece)) {
          offset = at;
          found = true;
          break;
        }
      }
    }
    missed = found ? 0 : missed + 1;
    ++(found ? pieces.copied : pieces.other);
    if (!found && pieces.other_at.size() < 20) {
      pieces.other_at.push_back(double(i) / 48000);
      pieces.other_zeros.push_back(int(std::count(piece, piece + kPiece, std::int16_t{0})));
    }
  }
  return pieces;
}

enum class Load : std::uint8_t { Idle, BusyCores, FrozenServer };

class NominalMicrophone : public DeviceRecording, public testing::WithParamInterface<Load> {};

// A microphone that delivers its claimed 48000 Hz, alone (the control), beside four busy loops, or with the sound
// server stopped for 10 s (SIGSTOP) 5 s into the take: no rate is logged for it (nor for the speakers), and its
// track is its own frames, copied, not converted: each 20 ms piece a copy or silence (the time the device lost while the server
// did not read it), but for the few that straddle the edges of that silence.
TEST_P(NominalMicrophone, KeepsItsOwnFramesAndNoRateIsLogged) {
  const Load load = GetParam();
  if (load == Load::BusyCores) busy();
  if (HasFatalFailure()) return;
  start_daemon();
  if (HasFatalFailure() || IsSkipped()) return;
  PipeDevice* usb = add_microphone("usb", 48000, 48000.0, [](std::uint64_t n, double) { return noise(n); });
  ASSERT_TRUE(usb);
  start();
  if (HasFatalFailure()) return;
  auto end_at = since_ + 20s;
  if (load == Load::FrozenServer) {
    record_until(since_ + 5s);
    ASSERT_TRUE(daemon_->signal_daemon(SIGSTOP));
    // The freeze itself is the fault: its length is waited out.
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(daemon_->signal_daemon(SIGCONT));
    end_at = Clock::now() + 20s;
  }
  record_until(end_at);
  const auto tracks = finish();
  const auto pieces = pieces_of(tracks.microphone, *usb, tracks.since, usb->seconds_at(Clock::now()) + 1.0);
  EXPECT_GT(pieces.copied, 0);
  std::ostringstream other_at;
  for (std::size_t k = 0; k < pieces.other_at.size(); ++k)
    other_at << " " << pieces.other_at[k] << " (" << pieces.other_zeros[k] << " zeros)";
  EXPECT_LE(pieces.other, 3) << pieces.copied << " pieces copied, " << pieces.silent << " silent, " << pieces.other
                             << " neither (converted), from (s):" << other_at.str();
  // Neither source, the speakers' monitor included, is off its rate.
  for (const auto& rate : pulse_test::logged_rates(logs_.lines(), "")) ADD_FAILURE() << rate.line;
}

INSTANTIATE_TEST_SUITE_P(Loads, NominalMicrophone, testing::Values(Load::Idle, Load::BusyCores, Load::FrozenServer),
                         [](const auto& info) {
                           return std::string(info.param == Load::Idle        ? "Control"
                                              : info.param == Load::BusyCores ? "OnBusyCores"
                                                                              : "AfterA10sFreeze");
                         });

// ---- A microphone replaced by another of the same claimed rate.

// A microphone 0.3 % fast, once its rate is logged, replaced as the default by one 0.4 % slow, plugged in then,
// that claims the same 48000 Hz: within 60 s the new one's rate is logged, to 0.05 %, and no rate of the old one after the
// change; none of its audio is left out; from 60 s after it the clicks sit within 30 ms of their real time.
TEST_F(DeviceRecording, AReplacedMicrophoneIsMeasuredAfresh) {
  start_daemon();
  if (HasFatalFailure() || IsSkipped()) return;
  const auto clicks = std::make_shared<ClickTimes>(5.0, 40);
  auto signal = [clicks](std::uint64_t, double t) { return (*clicks)(t); };
  constexpr double kOld = 48144.0;
  constexpr double kNew = 47808.0;
  ASSERT_TRUE(add_microphone("usb_old", 48000, kOld, signal));
  start();
  if (HasFatalFailure()) return;
  clicks->begin(pulse_test::real_seconds(since_) + 1.0);
  auto near = [](double hz, double rate) { return std::abs(hz - rate) <= rate * 0.0005; };
  auto rate_logged = [&](double rate, std::size_t from) {
    const auto lines = logs_.lines();
    const auto rates = pulse_test::logged_rates({lines.begin() + std::ptrdiff_t(std::min(from, lines.size())), lines.end()});
    return std::any_of(rates.begin(), rates.end(), [&](const auto& r) { return near(r.hz, rate); });
  };
  ASSERT_TRUE(test::Headless::eventually([&] { return rate_logged(kOld, 0); }, 90s))
      << "the first microphone's rate was never logged";
  // Plugged in now, and taken as the default: a headset that replaces the microphone.
  const std::size_t before = logs_.lines().size();
  ASSERT_TRUE(add_microphone("usb_new", 48000, kNew, signal));
  ASSERT_TRUE(daemon_->set_default_source("usb_new"));
  const auto changed = Clock::now();
  EXPECT_TRUE(test::Headless::eventually([&] { return rate_logged(kNew, before); }, 60s))
      << "the new microphone's rate was not logged within 60 s";
  record_until(changed + 75s);
  const auto tracks = finish();

  const auto lines = logs_.lines();
  for (const auto& rate : pulse_test::logged_rates({lines.begin() + std::ptrdiff_t(before), lines.end()})) {
    EXPECT_FALSE(near(rate.hz, kOld)) << "the old microphone's rate after the change: " << rate.line;
  }
  // The new microphone's audio is its own: none of it stands for time already given.
  for (const auto& line : lines) EXPECT_EQ(line.find("left out"), std::string::npos) << line;
  const auto errors = click_errors(tracks.microphone, *clicks, tracks.since);
  SCOPED_TRACE("clicks:" + describe(errors, tracks.microphone));
  const double settled = pulse_test::real_seconds(changed) + 60.0;
  int held = 0;
  for (int k = 0; k < clicks->count(); ++k) {
    if (clicks->at(k) < settled || clicks->at(k) > pulse_test::real_seconds(changed + 74s)) continue;
    ++held;
    ASSERT_TRUE(errors[k]) << "click " << k;
    EXPECT_LE(std::abs(*errors[k]), 0.030) << "click " << k;
  }
  EXPECT_GE(held, 2);
}

// ---- The sound: tones at known real times, in the take (as written and as encoded for the upload) and in the
// provider's stream.

constexpr double kPilotHz = 440.0;  // keeps the transcription stream open through the tones it cannot carry
constexpr double kPilot = 0.05;
constexpr double kToneLevel = 0.5;
constexpr double kSyncHz = 2000.0;
const std::vector<double> kTones = {1000, 8000, 2000, 4000, 12000, 16000, 19000, 9000, 20000, 3000, 5000, 6000, 7000};

// From `origin` (real seconds): the pilot throughout; a 0.1 s burst at 1 s that marks the place; then each tone
// of kTones for 1 s, 1.25 s apart, from 2 s on.
class ToneSchedule {
 public:
  void begin(double origin) { origin_ = origin; }
  double origin() const { return origin_; }
  static double length() { return 2.0 + 1.25 * double(kTones.size()); }
  static double tone_start(std::size_t j) { return 2.0 + 1.25 * double(j); }
  float operator()(double real) const {
    const double t = real - origin_.load();
    if (t < 0 || t >= length()) return 0.0f;
    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    double v = kPilot * std::sin(kTwoPi * kPilotHz * t);
    if (t >= 1.0 && t < 1.1) v += kToneLevel * std::sin(kTwoPi * kSyncHz * (t - 1.0));
    if (t >= 2.0) {
      const auto j = std::size_t((t - 2.0) / 1.25);
      if (j < kTones.size() && t - tone_start(j) < 1.0) v += kToneLevel * std::sin(kTwoPi * kTones[j] * t);
    }
    return float(v);
  }

 private:
  std::atomic<double> origin_{1e300};
};

// Where the marking burst begins in `samples` at `rate`, searched within 0.4 s of `expected` (seconds).
std::optional<std::size_t> sync_in(const std::vector<std::int16_t>& samples, double rate, double expected) {
  const auto from = std::size_t(std::max(0.0, (expected - 0.4) * rate));
  const auto to = std::min(samples.size(), std::size_t(std::max(0.0, (expected + 0.4) * rate)));
  for (std::size_t i = from; i < to; ++i)
    if (std::abs(int(samples[i])) > 0.25 * 32768) return i;
  return std::nullopt;
}

// The window of tone j, 0.25 s into it, `length` samples long.
std::vector<double> tone_window(const std::vector<std::int16_t>& samples, double rate, std::size_t sync, std::size_t j,
                                std::size_t length) {
  const auto from = sync + std::size_t((ToneSchedule::tone_start(j) - 1.0 + 0.25) * rate);
  std::vector<short> as_short(samples.begin(), samples.end());
  return test::full_scale(as_short, from, length);
}

std::optional<std::vector<std::int16_t>> decode_m4a(const std::filesystem::path& m4a, const std::filesystem::path& raw) {
  const std::string command = "ffmpeg -v error -y -i '" + m4a.string() + "' -f s16le -ac 1 -ar 48000 '" +
                              raw.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// `reference` (the signal as captured, unconverted) and the take's track, each through the take's own encoder and
// back: the encoder's floor beside what the upload carries. Files in `dir`.
struct Encoded {
  std::vector<std::int16_t> floor;
  std::vector<std::int16_t> take;
};
std::optional<Encoded> encode_beside_reference(const std::filesystem::path& dir,
                                               const std::vector<std::int16_t>& reference,
                                               const std::filesystem::path& track) {
  auto wav = native::create_recording_wav(dir / "reference.wav");
  if (!wav || !wav->append(reference) || !wav->finalize()) return std::nullopt;
  if (!native::encode_m4a(dir / "reference.wav", dir / "reference.m4a") || !native::encode_m4a(track, dir / "take.m4a"))
    return std::nullopt;
  auto floor = decode_m4a(dir / "reference.m4a", dir / "reference.raw");
  auto take = decode_m4a(dir / "take.m4a", dir / "take.raw");
  if (!floor || !take) return std::nullopt;
  return Encoded{std::move(*floor), std::move(*take)};
}

// What one take track (or its encoding) shows of the tones.
struct TakeSound {
  std::map<double, double> level;        // dB against the tone's own level
  std::map<double, double> thd_n;        // dB: everything in 20 Hz–20 kHz but the tone and the pilot
  std::map<double, double> largest;      // dBc: the strongest other component
  std::map<double, double> swing;        // dB: the envelope's highest against its lowest
};

TakeSound take_sound(const std::vector<std::int16_t>& samples, std::size_t sync) {
  TakeSound sound;
  for (std::size_t j = 0; j < 7; ++j) {  // the take's tones: 1 kHz to 19 kHz
    const double hz = kTones[j];
    const auto window = tone_window(samples, 48000, sync, j, 16384);
    const test::Spectrum spectrum(window, 48000);
    sound.level[hz] = spectrum.tone_db(hz, kToneLevel);
    sound.thd_n[hz] = spectrum.others_db(hz, 20, 20000, {hz, kPilotHz});
    sound.largest[hz] = spectrum.largest_other_db(hz, 20, 20000, {hz, kPilotHz});
    const std::vector<float> as_float(window.begin(), window.end());
    // Fitted over 2 ms, every millisecond: a flutter of up to 250 Hz shows.
    sound.swing[hz] = test::envelope_swing_db(as_float, hz, 48000, 96, 48);
  }
  return sound;
}

struct SoundCase {
  const char* name;
  unsigned claimed;
  double rate;
  bool take;    // the take's sound is checked
  bool stream;  // the provider's stream is checked
};

class DeviceSound : public DeviceRecording, public testing::WithParamInterface<SoundCase> {};

// Take tracks: THD+N at 1 and 8 kHz within 3 dB of the encoder's floor (the same tones encoded with the take's
// settings, unconverted), the response within 1 dB of that to 16 kHz, no component 60 dB under a tone or
// stronger, and the 16 and 19 kHz tones' envelope steady within 1 dB. The provider's stream: tones of 9 to
// 20 kHz leave at most -70 dB in 0-7.8 kHz, and 1-7 kHz pass within 1 dB.
TEST_P(DeviceSound, TonesKeepTheirSoundThroughTheConversion) {
  const auto& param = GetParam();
  start_daemon();
  if (HasFatalFailure() || IsSkipped()) return;
  const auto tones = std::make_shared<ToneSchedule>();
  ASSERT_TRUE(add_microphone("usb", param.claimed, param.rate, [tones](std::uint64_t, double t) { return (*tones)(t); }));
  start();
  if (HasFatalFailure()) return;
  // A device off its claimed rate is measured first: the tones come once its rate is known.
  if (param.rate != double(param.claimed)) {
    ASSERT_TRUE(test::Headless::eventually([&] { return !pulse_test::logged_rates(logs_.lines()).empty(); }, 90s))
        << "the microphone's rate was never logged";
  }
  tones->begin(pulse_test::real_seconds(Clock::now()) + 1.0);
  record_until(at_real(tones->origin() + ToneSchedule::length() + 0.5));
  const auto tracks = finish();

  if (param.take) {
    const auto sync = sync_in(tracks.microphone, 48000, tones->origin() + 1.0 - pulse_test::real_seconds(tracks.since));
    ASSERT_TRUE(sync) << "the marking burst is not in the take";
    // The same tones, unconverted, through the take's encoder: the floor.
    std::vector<std::int16_t> reference(std::size_t(ToneSchedule::length() * 48000));
    ToneSchedule at_zero;
    at_zero.begin(0.0);
    for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = take_sample(at_zero(double(i) / 48000));
    const auto both = encode_beside_reference(standin_->dir.path(), reference, tracks.microphone_file);
    ASSERT_TRUE(both);
    const auto* floor_audio = &both->floor;
    const auto* take_audio = &both->take;
    const auto floor_sync = sync_in(*floor_audio, 48000, 1.0);
    const auto take_sync = sync_in(*take_audio, 48000, double(*sync) / 48000);
    ASSERT_TRUE(floor_sync && take_sync);
    const auto track = take_sound(tracks.microphone, *sync);
    const auto floor = take_sound(*floor_audio, *floor_sync);
    const auto encoded = take_sound(*take_audio, *take_sync);
    for (double hz : {1000.0, 8000.0}) {
      EXPECT_LE(encoded.thd_n.at(hz), floor.thd_n.at(hz) + 3.0)
          << "THD+N at " << hz << " Hz (the track as written: " << track.thd_n.at(hz) << " dB)";
    }
    for (double hz : {1000.0, 2000.0, 4000.0, 8000.0, 12000.0, 16000.0}) {
      EXPECT_NEAR(encoded.level.at(hz), floor.level.at(hz), 1.0) << "level at " << hz << " Hz";
    }
    for (const auto& [hz, largest] : track.largest) EXPECT_LE(largest, -60.0) << "beside the tone at " << hz << " Hz";
    for (double hz : {16000.0, 19000.0}) EXPECT_LE(track.swing.at(hz), 1.0) << "the envelope at " << hz << " Hz";
  }

  if (param.stream) {
    // The stream's audio: 16-bit samples at 16000 Hz, from each provider stream in turn.
    std::optional<std::size_t> sync;
    std::vector<std::int16_t> stream;
    for (const auto& connection : standin_->provider.connections()) {
      stream.clear();
      for (const auto* frame : connection.frames_of(standin::ProviderFrame::Opcode::binary)) {
        const auto at = stream.size();
        stream.resize(at + frame->payload.size() / 2);
        std::memcpy(stream.data() + at, frame->payload.data(), (frame->payload.size() / 2) * 2);
      }
      for (std::size_t i = 0; i < stream.size() && !sync; ++i)
        if (std::abs(int(stream[i])) > 0.25 * 32768) sync = i;
      if (sync) break;
    }
    ASSERT_TRUE(sync) << "the marking burst is not in the provider's stream";
    for (std::size_t j = 0; j < kTones.size(); ++j) {
      const double hz = kTones[j];
      const test::Spectrum spectrum(tone_window(stream, 16000, *sync, j, 4096), 16000);
      if (hz > 8000) {
        EXPECT_LE(spectrum.band_db(0, 7800, {kPilotHz}, kToneLevel), -70.0) << "what a tone at " << hz << " Hz leaves";
      } else if (hz < 8000) {
        EXPECT_NEAR(spectrum.tone_db(hz, kToneLevel), 0.0, 1.0) << "level at " << hz << " Hz";
      }
    }
  }
}

// Devices off their claimed rate are converted from the rate measured, steered toward their level.
INSTANTIATE_TEST_SUITE_P(Devices, DeviceSound,
                         testing::Values(SoundCase{"Microphone44100Hz", 44100, 44100.0, true, true},
                                         SoundCase{"Nominal48000Hz", 48000, 48000.0, false, true},
                                         SoundCase{"Fast0_3Percent", 48000, 48144.0, true, false},
                                         SoundCase{"Slow0_5Percent", 48000, 47760.0, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A microphone only 0.05 % fast, a 1 kHz tone from the take's start: the take, as encoded for the upload, has
// no half second in its first 60 s whose THD+N lies more than 6 dB above the encoder's floor (the same tone
// encoded unconverted), as the steering and the measured rate come in.
TEST_F(DeviceRecording, ANearlyNominalMicrophoneSoundsCleanFromTheStart) {
  start_daemon();
  if (HasFatalFailure() || IsSkipped()) return;
  auto tone = [](std::uint64_t, double t) { return float(kToneLevel * std::sin(2.0 * std::numbers::pi * 1000.0 * t)); };
  ASSERT_TRUE(add_microphone("usb", 48000, 48024.0, tone));
  start();
  if (HasFatalFailure()) return;
  record_until(since_ + 62s);
  const auto tracks = finish();

  std::vector<std::int16_t> reference(10 * 48000);
  for (std::size_t i = 0; i < reference.size(); ++i) reference[i] = take_sample(tone(0, double(i) / 48000));
  const auto both = encode_beside_reference(standin_->dir.path(), reference, tracks.microphone_file);
  ASSERT_TRUE(both);
  const auto* floor_audio = &both->floor;
  const auto* take_audio = &both->take;
  auto thd_n = [](const std::vector<std::int16_t>& samples, std::size_t from) {
    std::vector<short> as_short(samples.begin(), samples.end());
    return test::Spectrum(test::full_scale(as_short, from, 16384), 48000).others_db(1000, 20, 20000, {1000});
  };
  double floor = -400;
  for (std::size_t at = 24000; at + 16384 < floor_audio->size() - 24000; at += 24000)
    floor = std::max(floor, thd_n(*floor_audio, at));
  // From the first whole half second of the tone (the track may begin with the silence before it came).
  int worse = 0;
  std::ostringstream windows;
  for (std::size_t at = 24000; at + 16384 < std::min<std::size_t>(take_audio->size(), 60 * 48000); at += 24000) {
    const double measured = thd_n(*take_audio, at);
    if (measured > floor + 6.0) {
      ++worse;
      windows << " " << double(at) / 48000 << " s: " << measured << " dB;";
    }
  }
  EXPECT_EQ(worse, 0) << "half seconds more than 6 dB above the floor of " << floor << " dB:" << windows.str();
}

}  // namespace
}  // namespace brunq::recorder
