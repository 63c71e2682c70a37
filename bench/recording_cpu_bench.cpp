// CPU cost of a running recording: both sources captured at real-time pace by the scripted capture back end
// (speech-like bursts of a tone, 20 ms chunks handed over a fragment at a time, as the PulseAudio capture does),
// through the audio bridge into the two transcription streams and the session task, with an audio take writing
// both sources' WAV files. The stand-in service and its speech
// provider run in a child process (brunq-standin in demo mode), so only the recorder's own work is counted.
// Counters: this process's CPU time per second of recorded audio as a percentage of one core,
// the same without the scripted capture threads, each thread's share (by name), the child's share beside it, the
// audio measured and the lines the session stored. The reference, over the same stretch: two parec processes
// capturing a microphone and the system audio (the default sink's monitor, both carrying espeak-ng speech) on a
// private PulseAudio daemon, the least a recording's capture costs. Goal: at most 1.5 times the reference.
// Beside them, after the recording, the machine's own price of a wake-up every 20 ms: one thread that only
// sleeps to a 20 ms beat, as a percentage of one core. Each source's blocks wake at least three threads in turn
// (its capture, the bridge, a runtime thread), so six times that figure bounds the recording from below.
// Each thread's context switches per second of audio are counted too, and their sum at that price: the part of
// the figure that is the price of the wake-ups alone.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "recording_bench.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/runtime.h"
#include "content/audio_takes.h"
#include "core/app_state.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "native/linux/pulse_audio.h"
#include "recorder/end_recording.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "store/store.h"
#include "support/pulse_daemon.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brunq;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kApp = "io.brunq.bench";
constexpr auto kWarmUp = 3s;                      // connections open, the take's files are set up
constexpr auto kSpan = 15s;                       // the measured stretch of audio
constexpr auto kWait = bench::kRecordingWait;

using bench::finish;
using bench::kChunkFrames;
using bench::kRate;
using bench::own_cpu_seconds;
using bench::process_cpu_seconds;
using bench::speech_like;
using bench::StandinChild;
using bench::thread_use;

// The reference: two parec processes capturing speech from a microphone and from the system audio on a private
// daemon, with the formats and fragment sizes the capture asks for (as bench_capture_cpu's). Empty when the daemon
// or its devices could not be set up.
class ParecPair {
 public:
  ParecPair() {
    if (!daemon_.ok()) return;
    auto mic = daemon_.add_sink_fed_source("bench_mic", "Bench Mic", "s16le", kRate, 1);
    if (!mic || !daemon_.add_null_sink("speakers", "Speakers") || !daemon_.set_default_sink("speakers")) return;
    const std::string text = "Good morning everyone. Let us go through the open items from last week.";
    const double span = double(std::chrono::seconds(kWarmUp + kSpan).count()) + 10;
    players_.push_back(daemon_.play_speech("speakers", text, span));
    players_.push_back(daemon_.play_speech(mic->sink, text, span));
    const std::string latency = " --latency-msec=" + std::to_string(native::pulse::kCaptureFragment.count());
    recorders_.push_back(test::ChildProcess::spawn(
        {"sh", "-c", "exec parec -d bench_mic --raw --format=s16le --rate=48000 --channels=1" + latency + " >/dev/null"}));
    recorders_.push_back(test::ChildProcess::spawn(
        {"sh", "-c",
         "exec parec -d speakers.monitor --raw --format=float32le --rate=48000 --channels=2" + latency + " >/dev/null"}));
  }

  bool ok() const {
    for (const auto& p : players_)
      if (!p) return false;
    for (const auto& r : recorders_)
      if (!r) return false;
    return recorders_.size() == 2;
  }
  // CPU seconds both recorders used so far.
  double cpu_seconds() const {
    double sum = 0;
    for (const auto& r : recorders_)
      if (r) sum += process_cpu_seconds(r->pid());
    return sum;
  }

 private:
  test::PulseDaemon daemon_;
  std::vector<std::optional<test::ChildProcess>> players_;
  std::vector<std::optional<test::ChildProcess>> recorders_;
};

// CPU time of one thread that does nothing but sleep to a 20 ms beat for `span`, as a percentage of one core.
double wake_up_floor_pct(std::chrono::seconds span) {
  double cpu = 0;
  std::thread sleeper([&] {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    auto due = Clock::now();
    for (auto end = due + span; due < end;) {
      due += 20ms;
      std::this_thread::sleep_until(due);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    cpu = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  });
  sleeper.join();
  return 100.0 * cpu / double(span.count());
}

void BM_RecordingCpu(benchmark::State& state) {
  StandinChild standin;
  if (!standin.ok()) {
    state.SkipWithError("brunq-standin did not start");
    return;
  }
  char dir_template[] = "/tmp/brunq-recording-bench-XXXXXX";
  if (!mkdtemp(dir_template)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // Puts back the secret store and removes the folder however the run ends.
  struct Cleanup {
    fs::path dir;
    std::shared_ptr<api::SecretStore> previous_store;
    ~Cleanup() {
      api::replace_secret_store_for_tests(previous_store);
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{dir_template, api::replace_secret_store_for_tests(api::make_memory_secret_store())};
  const fs::path& dir = cleanup.dir;
  double ours = 0, child = 0, audio = 0, lines = 0, parec = 0, wall = 0;
  std::map<std::string, double> by_thread;  // CPU seconds during the measured stretch, by thread name
  std::map<std::string, double> switches;   // context switches during the measured stretch, by thread name
  {
    base::Runtime runtime(4, 4, "bench-rt");
    auto client = api::new_api_client(standin.url(), std::string(kApp), "session");
    auto login = asio::co_spawn(runtime.executor(),
                                client->send_request(api::Method::Post, "/auth/login",
                                                     nlohmann::json{{"email", "bench@example.com"}, {"password", "x"}},
                                                     api::AuthMode::None),
                                asio::use_future);
    auto signed_in = finish(login);
    if (!signed_in || !*signed_in) {
      state.SkipWithError("signing in to the stand-in failed");
      return;
    }
    api::Tokens tokens{(**signed_in)["access_token"], (**signed_in)["refresh_token"]};
    asio::co_spawn(runtime.executor(), api::set_session(*client, std::move(tokens)), asio::use_future).get();
    auto library = store::open_store(dir / "brunq.sqlite");
    if (!library) {
      state.SkipWithError("the library did not open");
      return;
    }
    auto capture = std::make_shared<native::fake::FakeAudioCapture>();
    capture->set_microphone(speech_like(440, 1));
    capture->set_system_audio(speech_like(220, 2));
    auto app = std::make_shared<core::AppState>(core::AppConfig{}, client, std::nullopt);
    app->recorder = std::make_shared<recorder::Recorder>(runtime.clock());
    app->platform.audio_capture = capture;
    app->store.set(*library);
    auto events = std::make_shared<host::EventSink>(
        [](std::string_view, std::string_view, const nlohmann::ordered_json&) {});

    for (auto _ : state) {
      recorder::StartDeps deps;
      deps.runtime = &runtime;
      deps.events = events;
      deps.client = client;
      deps.store = *library;
      deps.capture = capture;
      auto start = asio::co_spawn(runtime.executor(),
                                  recorder::start_recording(*app->recorder, std::move(deps), recorder::StartRequest{}),
                                  asio::use_future);
      auto started = finish(start);
      if (!started || !*started || (*started)->system_audio_error) {
        state.SkipWithError("the recording did not start with both sources");
        break;
      }
      content::TakeContext take_context{app, &runtime, events, dir / "data"};
      auto toggle = asio::co_spawn(runtime.executor(), content::toggle_audio_recording(std::move(take_context)),
                                   asio::use_future);
      auto take = finish(toggle);
      if (!take || !*take || !**take) {
        state.SkipWithError("the audio take did not start");
        break;
      }
      ParecPair reference;
      if (!reference.ok()) std::printf("the parec reference did not start: the figure has no reference\n");
      std::this_thread::sleep_for(kWarmUp);

      const auto chunks0 = capture->chunks_sent(native::AudioSource::Microphone);
      const double cpu0 = own_cpu_seconds();
      const double child0 = standin.cpu_seconds();
      const double parec0 = reference.cpu_seconds();
      const auto threads0 = thread_use();
      const auto span0 = Clock::now();
      std::this_thread::sleep_for(kSpan);
      if (reference.ok()) parec += reference.cpu_seconds() - parec0;
      wall += std::chrono::duration<double>(Clock::now() - span0).count();
      for (const auto& [tid, thread] : thread_use()) {
        auto before = threads0.find(tid);
        const bool known = before != threads0.end();
        by_thread[thread.name] += thread.cpu_seconds - (known ? before->second.cpu_seconds : 0.0);
        switches[thread.name] += thread.switches - (known ? before->second.switches : 0.0);
      }
      ours += own_cpu_seconds() - cpu0;
      child += standin.cpu_seconds() - child0;
      audio += double(capture->chunks_sent(native::AudioSource::Microphone) - chunks0) * double(kChunkFrames) /
               double(kRate);

      if (auto rows = (*library)->meeting_segments((*started)->meeting_id)) lines += double(rows->size());

      auto ended = asio::co_spawn(runtime.executor(), recorder::end_recording(*app->recorder, runtime),
                                  asio::use_future);
      if (!finish(ended)) {
        state.SkipWithError("the recording did not end");
        break;
      }
    }
    capture->wait_until_idle(kWait);
    runtime.shutdown();
  }
  standin.stop();
  if (audio <= 0) return;
  const double wake_up_pct = wake_up_floor_pct(5s);
  state.counters["wake_up_every_20ms_pct"] = wake_up_pct;
  state.counters["core_pct_per_audio_s"] = 100.0 * ours / audio;
  state.counters["standin_core_pct"] = 100.0 * child / audio;
  // The scripted capture threads stand in for the system's capture; without them, what remains is ours alone.
  const double fake_capture = by_thread["brunq-mic"] + by_thread["brunq-system-au"];
  state.counters["core_pct_without_fake_capture"] = 100.0 * (ours - fake_capture) / audio;
  for (const auto& [name, cpu] : by_thread) state.counters["thread_" + name + "_pct"] = 100.0 * cpu / audio;
  // How often the recording's threads sleep and wake again, and what that alone costs at this machine's price
  // of a wake-up (the sleeper above: 50 a second): the floor the figure cannot go below with these wake-ups.
  double all_switches = 0;
  for (const auto& [name, n] : switches) {
    state.counters["thread_" + name + "_switches_per_s"] = n / audio;
    all_switches += n;
  }
  state.counters["switches_per_audio_s"] = all_switches / audio;
  state.counters["switches_alone_core_pct"] = all_switches / audio / 50.0 * wake_up_pct;
  state.counters["lines_stored"] = lines / double(state.iterations());
  state.counters["audio_s"] = audio / double(state.iterations());
  state.counters["parec_core_pct"] = wall > 0 ? 100.0 * parec / wall : 0;
  brunq::bench::record("recording CPU per second of audio (vs two parec)", 100.0 * ours / audio,
                       wall > 0 ? 100.0 * parec / wall : 0, "% core", "<=1.5");
}

BENCHMARK(BM_RecordingCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
