// M4A encoding of one minute of speech: `encode_m4a` against the ffmpeg program encoding the same take WAV with
// the same encoder and settings (FFmpeg's AAC, 96 kbit/s, 48000 Hz mono, ".m4a"), timed one after the other in
// each iteration. Counters: seconds per encode of each, and ffmpeg / ours (above 1: ours is faster). The ffmpeg
// figure includes its process start-up, ours the read of the WAV and the sync before the output is renamed.
// Needs espeak-ng, sox and ffmpeg (scripts/install-deps.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "encode_bench.h"
#include "native/linux/ffmpeg_m4a_encoder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brunq::bench;

void BM_EncodeM4aVsFfmpeg(benchmark::State& state) {
  const fs::path dir = make_scratch_folder(state, "brunq-m4a-bench");
  if (dir.empty()) return;
  const fs::path wav = make_minute_of_speech(dir);
  const fs::path ours = dir / "ours.m4a";
  const fs::path reference = dir / "ffmpeg.m4a";

  double t_ours = 0, t_ffmpeg = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = brunq::native::encode_m4a(wav, ours);
    auto t1 = Clock::now();
    const int status = run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav.string(), "-c:a", "aac", "-b:a",
                            "96k", "-ar", "48000", "-ac", "1", reference.string()});
    auto t2 = Clock::now();
    if (!r || status != 0) {
      state.SkipWithError("an encode failed");
      break;
    }
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_ffmpeg += std::chrono::duration<double>(t2 - t1).count();
  }
  fs::remove_all(dir);

  report_against_ffmpeg(state, "M4A encode of a minute of speech (vs ffmpeg)", t_ours, t_ffmpeg);
}

BENCHMARK(BM_EncodeM4aVsFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
