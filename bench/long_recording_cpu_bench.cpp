// Whether a recording's work per second of audio stays flat as the meeting grows: a 30-minute recording of
// both scripted captures (speech-like bursts of a tone; the demo provider makes a line of each, the same words on
// both channels, so the echo checks have work) through the audio bridge, the transcription streams and the
// session task, against brunq-standin in demo mode as a child process. The runtime's clock is a manual one,
// moved a second at a time; the captures are paced on it, so the audio goes faster than real time and every
// timed step of the session (the held lines' release, the live pushes) sees the meeting's own time.
// Counters: this process's CPU time, without the scripted capture threads, per second of audio in the first and
// in the last 5 minutes, as a percentage of one core, and the lines the session stored. Goal: the last within
// 1.1 times the first.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bench_report.h"
#include "recording_bench.h"
#include "api/api_client.h"
#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/runtime.h"
#include "base/task_clock.h"
#include "host/event_sink.h"
#include "native/fake/fake_audio_capture.h"
#include "recorder/audio_bridge.h"
#include "recorder/end_recording.h"
#include "recorder/recorder.h"
#include "recorder/start_recording.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace brunq;
using namespace std::chrono_literals;
using bench::kChunkFrames;

constexpr std::string_view kApp = "io.brunq.bench";
constexpr int kMinutes = 30;
constexpr int kWindowSeconds = 5 * 60;  // the first and the last 5 minutes
constexpr std::size_t kChunksPerSecond = 50;

// This process's CPU seconds without the scripted capture threads, which stand in for the system's capture.
double recorder_cpu_seconds() {
  double fake_capture = 0;
  for (const auto& [tid, thread] : bench::thread_use())
    if (thread.name == "brunq-mic" || thread.name == "brunq-system-au") fake_capture += thread.cpu_seconds;
  return bench::own_cpu_seconds() - fake_capture;
}

// Moves the clock a second and waits until both captures have sent that second's chunks; false when they stall.
bool step_second(base::ManualClock& clock, native::fake::FakeAudioCapture& capture, std::size_t second) {
  clock.advance(1s);
  const std::size_t due = second * kChunksPerSecond;
  const auto give_up = std::chrono::steady_clock::now() + bench::kRecordingWait;
  while (capture.chunks_sent(native::AudioSource::Microphone) < due ||
         capture.chunks_sent(native::AudioSource::System) < due) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

// Ends the recording, moving the clock meanwhile for the waits that the end takes on it.
bool end_moving_clock(recorder::Recorder& recorder, base::Runtime& runtime, base::ManualClock& clock) {
  auto ended = asio::co_spawn(runtime.executor(), recorder::end_recording(recorder, runtime), asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + bench::kRecordingWait;
  while (ended.wait_for(10ms) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    clock.advance(100ms);
  }
  ended.get();
  return true;
}

std::shared_ptr<api::ApiClient> signed_in_client(base::Runtime& runtime, const std::string& url) {
  auto client = api::new_api_client(url, std::string(kApp), "session");
  auto login = asio::co_spawn(runtime.executor(),
                              client->send_request(api::Method::Post, "/auth/login",
                                                   nlohmann::json{{"email", "bench@example.com"}, {"password", "x"}},
                                                   api::AuthMode::None),
                              asio::use_future);
  auto answer = bench::finish(login);
  if (!answer || !*answer) return nullptr;
  api::Tokens tokens{(**answer)["access_token"], (**answer)["refresh_token"]};
  asio::co_spawn(runtime.executor(), api::set_session(*client, std::move(tokens)), asio::use_future).get();
  return client;
}

struct Figures {
  double first_pct = 0;  // of one core per second of audio, first 5 minutes
  double last_pct = 0;   // the same, last 5 minutes
  double lines = 0;
};

// Records for kMinutes; false (with the reason in `error`) when something did not run.
bool record_long(base::Runtime& runtime, base::ManualClock& clock, const std::string& url, const fs::path& dir,
                 Figures& out, std::string& error) {
  auto client = signed_in_client(runtime, url);
  if (!client) return error = "signing in to the stand-in failed", false;
  auto library = store::open_store(dir / "brunq.sqlite");
  if (!library) return error = "the library did not open", false;
  auto capture = std::make_shared<native::fake::FakeAudioCapture>();
  auto paced = [&](double hz, std::uint16_t channels) {
    auto stream = bench::speech_like(hz, channels);
    stream.pace_clock = std::shared_ptr<base::TaskClock>(&clock, [](base::TaskClock*) {});
    return stream;
  };
  capture->set_microphone(paced(440, 1));
  capture->set_system_audio(paced(220, 2));
  recorder::Recorder recorder(clock);
  recorder::StartDeps deps;
  deps.runtime = &runtime;
  deps.events = std::make_shared<host::EventSink>([](std::string_view, std::string_view, const nlohmann::ordered_json&) {});
  deps.client = client;
  deps.store = *library;
  deps.capture = capture;
  // The bridge's audio clocks read the same clock as the captures' pace, so it sees real-time delivery.
  deps.start_bridge = [&clock](recorder::AudioBridgeInputs inputs) {
    inputs.now = [&clock] { return clock.monotonic(); };
    return recorder::start_audio_bridge(std::move(inputs));
  };
  auto start = asio::co_spawn(runtime.executor(),
                              recorder::start_recording(recorder, std::move(deps), recorder::StartRequest{}),
                              asio::use_future);
  auto started = bench::finish(start);
  if (!started || !*started || (*started)->system_audio_error) return error = "the recording did not start", false;

  double cpu_at[4] = {};  // at 0, 5, 25 and 30 minutes
  const std::size_t total = kMinutes * 60;
  cpu_at[0] = recorder_cpu_seconds();
  for (std::size_t second = 1; second <= total; ++second) {
    if (!step_second(clock, *capture, second)) return error = "the captures stalled", false;
    if (second == kWindowSeconds) cpu_at[1] = recorder_cpu_seconds();
    if (second == total - kWindowSeconds) cpu_at[2] = recorder_cpu_seconds();
  }
  cpu_at[3] = recorder_cpu_seconds();
  if (auto rows = (*library)->meeting_segments((*started)->meeting_id)) out.lines = double(rows->size());
  if (!end_moving_clock(recorder, runtime, clock)) return error = "the recording did not end", false;
  capture->wait_until_idle(bench::kRecordingWait);
  out.first_pct = 100.0 * (cpu_at[1] - cpu_at[0]) / kWindowSeconds;
  out.last_pct = 100.0 * (cpu_at[3] - cpu_at[2]) / kWindowSeconds;
  return true;
}

void BM_LongRecordingCpu(benchmark::State& state) {
  bench::StandinChild standin;
  if (!standin.ok()) {
    state.SkipWithError("brunq-standin did not start");
    return;
  }
  bench::RunFolder folder("brunq-long-recording-bench");
  if (folder.path().empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  Figures figures;
  std::string error;
  bool ok = false;
  for (auto _ : state) {
    auto clock = std::make_shared<base::ManualClock>();
    base::Runtime runtime(4, 4, "bench-rt", clock);
    ok = record_long(runtime, *clock, standin.url(), folder.path(), figures, error);
    runtime.shutdown();
  }
  standin.stop();
  if (!ok) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["first_5min_core_pct_per_audio_s"] = figures.first_pct;
  state.counters["last_5min_core_pct_per_audio_s"] = figures.last_pct;
  state.counters["lines_stored"] = figures.lines;
  brunq::bench::record("recording CPU per audio s, last vs first 5 min", figures.last_pct, figures.first_pct,
                       "% core", "<=1.1");
}

BENCHMARK(BM_LongRecordingCpu)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
