// The audio bridge's own work per chunk, apart from any wake-up: a second of both sources' 20 ms chunks
// (microphone 48000 Hz mono, system audio 48000 Hz stereo, captured back to back) queued on the capture channel,
// then audio_clock_thread run on this thread until it has drained them: the clock, the microphone level, the fold
// to mono, the take's two WAV tracks and the two transcription streams' blocks (batched as the recording does).
// Reported per chunk. The take's files grow by two seconds of audio an iteration: the iterations are bounded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "recorder/audio_bridge.h"
#include "recorder/take_tracks.h"

namespace {

namespace fs = std::filesystem;
using namespace brunq;
using native::AudioChunk;
using native::AudioSource;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrames = kRate / 50;  // 20 ms
constexpr int kChunksPerSource = 50;         // one second

std::vector<float> tone(std::uint16_t channels, double hz) {
  std::vector<float> out(kFrames * channels);
  for (std::size_t f = 0; f < kFrames; ++f) {
    const float v = static_cast<float>(0.3 * std::sin(2.0 * 3.141592653589793 * hz * double(f) / kRate));
    for (std::uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
  }
  return out;
}

void BM_BridgePerChunk(benchmark::State& state) {
  char dir_template[] = "/tmp/brunq-bridge-bench-XXXXXX";
  if (!mkdtemp(dir_template)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = dir_template;
  const auto mic = tone(1, 440);
  const auto system = tone(2, 220);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto in_person = std::make_shared<std::atomic<bool>>(false);
  auto tracks = std::make_shared<base::Poisonable<recorder::TakeTracks>>();
  {
    auto t = tracks->lock();
    auto m = recorder::create_track_writer(dir / "mic.wav");
    auto s = recorder::create_track_writer(dir / "system.wav");
    if (!t || !m || !s) {
      state.SkipWithError("the take's files did not open");
      return;
    }
    (*t)->microphone.emplace(std::move(*m));
    (*t)->system.emplace(std::move(*s));
  }
  Clock::time_point captured = Clock::now();
  std::size_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = native::make_capture_channel();
    auto [mic_tx, mic_rx] = base::make_channel<recorder::StreamBlock>(0);
    auto [sys_tx, sys_rx] = base::make_channel<recorder::StreamBlock>(0);
    for (int i = 0; i < kChunksPerSource; ++i) {
      captured += std::chrono::milliseconds(20);
      tx.try_send(AudioChunk{mic, kRate, 1, AudioSource::Microphone, captured});
      tx.try_send(AudioChunk{system, kRate, 2, AudioSource::System, captured});
    }
    tx.reset();
    recorder::AudioBridgeInputs inputs;
    inputs.capture = std::move(rx);
    inputs.feeds.emplace_back(AudioSource::Microphone, mic_tx);
    inputs.feeds.emplace_back(AudioSource::System, sys_tx);
    inputs.paused = paused;
    inputs.muted = muted;
    inputs.in_person = in_person;
    inputs.take_tracks = tracks;
    inputs.stream_batch_samples = 1920;
    // Each chunk arrives 20 ms of the bridge's clock after the one before it: a steady stream, never a gap.
    const Clock::time_point start = captured - std::chrono::seconds(1);
    auto ticks = std::make_shared<int>(0);
    inputs.now = [start, ticks] { return start + std::chrono::milliseconds(10) * (*ticks)++; };
    mic_tx.reset();
    sys_tx.reset();
    state.ResumeTiming();
    recorder::audio_clock_thread(std::move(inputs));
    state.PauseTiming();
    benchmark::DoNotOptimize(mic_rx.try_recv());
    benchmark::DoNotOptimize(sys_rx.try_recv());
    state.ResumeTiming();
    chunks += 2 * kChunksPerSource;
  }
  state.counters["per_chunk"] =
      benchmark::Counter(double(chunks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

BENCHMARK(BM_BridgePerChunk)->Unit(benchmark::kMicrosecond)->Iterations(300)->Repetitions(5);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
