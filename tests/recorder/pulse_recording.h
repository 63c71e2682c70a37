// What the recording tests on a private PulseAudio daemon share: the stand-in service and speech provider a
// recording runs against, the start of a recording on the real captures, a capture device on a crystal of its own
// behind a pipe source, and busy processors.
#pragma once

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/event_sink.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/pulse_daemon.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::recorder::pulse_test {

// The stand-in speech provider and service in demo mode (the provider keeps the audio it receives), a client
// signed in to it and a library file in a temporary folder.
class StandinRecording {
 public:
  StandinRecording();
  StandinRecording(const StandinRecording&) = delete;
  StandinRecording& operator=(const StandinRecording&) = delete;

  // Starts a recording on the real PulseAudio captures into the library; `events` hears what the pages would
  // (none: nobody listens).
  std::expected<StartResult, RecordingError> start(Recorder& recorder, base::Runtime& runtime,
                                                        std::shared_ptr<host::EventSink> events = nullptr);
  // The channels of the meeting's stored lines.
  std::set<std::string> stored_channels(const std::string& meeting_id);

  standin::Provider provider;
  standin::Standin service;
  test::SignedIn signed_in;
  test::TempDir dir;
  std::expected<std::shared_ptr<store::Store>, store::StoreError> library;
};

// This thread, and what it starts from now on (the sound server, the recorder's threads, the stand-ins), on the
// last `cores` processors it may use, beside `loops` busy loops: a laptop whose cores are taken. The processors
// it had come back at the end.
class BusyCores {
 public:
  BusyCores(int cores, int loops);
  ~BusyCores();
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;
  bool busy() const { return pinned_ && int(loops_.size()) == wanted_; }
  // The processors this thread had and does not have now; none when it had no others.
  std::optional<cpu_set_t> others() const;

 private:
  cpu_set_t before_;
  bool pinned_ = false;
  int wanted_ = 0;
  std::vector<test::ChildProcess> loops_;
};

// Seconds on the steady clock, from its epoch: the one time base of the devices' signals.
double real_seconds(std::chrono::steady_clock::time_point at);

// A capture device on a crystal of its own behind a pipe source that claims its nominal rate: from its start,
// `rate` 16-bit mono frames a real second of `signal` (given the frame's index and the real time it was
// captured: frame n at began() + n / rate), written into the FIFO every 10 ms as they fall due, from a thread on
// `cpus` when given. What it writes is what the device captured at those times, whenever the sound server takes
// it; what no longer fits in the FIFO (a server that stopped reading it, a source nobody records) is lost, as a
// sound card overruns.
class PipeDevice {
 public:
  using Signal = std::function<float(std::uint64_t frame, double real_seconds)>;
  // `cpus`: the writing thread's processors.
  PipeDevice(std::filesystem::path fifo, double rate, Signal signal, std::optional<cpu_set_t> cpus);
  ~PipeDevice();
  PipeDevice(const PipeDevice&) = delete;
  PipeDevice& operator=(const PipeDevice&) = delete;

  // When its frame 0 fell due.
  std::chrono::steady_clock::time_point began() const { return began_; }
  double rate() const { return rate_; }
  // Its own time in seconds at `at`.
  double seconds_at(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double>(at - began_).count();
  }
  // From now on, until `length` from now, each frame is handed over `late` after it fell due (nothing at all
  // for the first `late`); after that what is owed goes at once: a computer too busy, as the recording starts,
  // to take the audio in time. The device loses nothing. A second call moves the end on, at the same lateness.
  void hand_over_late(std::chrono::milliseconds late, std::chrono::milliseconds length);
  // The sample value (16-bit) of frame `n`.
  std::int16_t sample(std::uint64_t n) const;

 private:
  void run(std::filesystem::path fifo, std::optional<cpu_set_t> cpus);

  double rate_;
  Signal signal_;
  std::chrono::steady_clock::time_point began_;
  std::atomic<std::int64_t> late_until_{0};  // steady ns; 0: on time
  std::atomic<std::int64_t> late_by_{0};     // ns
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A click of 20 ms (a 1 kHz square wave at 0.9 of full scale) at `start`, sampled at `seconds`.
float click_at(double seconds, double start);

// Where each click of a track begins, in seconds (a run of samples louder than half of full scale, 0.1 s after
// the last).
std::vector<double> clicks_in(const std::vector<std::int16_t>& samples, double rate = 48000);

// The rates logged for `source` ("… delivers N Hz"), in order.
struct LoggedRate {
  double hz;
  std::string line;
};
std::vector<LoggedRate> logged_rates(const std::vector<std::string>& lines, std::string_view source = "Microphone");

// The log lines saying audio was padded ("audio missing") or left out ("left out").
std::vector<std::string> padded_or_left_out(const std::vector<std::string>& lines);

// The take's start (steady clock) while a take runs.
std::optional<std::chrono::steady_clock::time_point> take_since(Recorder& recorder);

// Frames written so far to the running take's microphone track.
std::uint64_t microphone_frames(Recorder& recorder);

}  // namespace brunq::recorder::pulse_test
