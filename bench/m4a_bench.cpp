// M4A encoding of one minute of speech: `encode_m4a` against the ffmpeg program encoding the same take WAV with
// the same encoder and settings (FFmpeg's AAC, 96 kbit/s, 48000 Hz mono, ".m4a"), timed one after the other in
// each iteration. Counters: seconds per encode of each, and ffmpeg / ours (above 1: ours is faster). The ffmpeg
// figure includes its process start-up, ours the read of the WAV and the sync before the output is renamed.
// Needs espeak-ng, sox and ffmpeg (scripts/install-deps.sh).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/recording_wav.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One minute of espeak-ng speech, repeated to length, as a take file written by our own writer.
fs::path make_minute_of_speech(const fs::path& dir) {
  const auto voice = dir / "voice.wav";
  const auto raw = dir / "speech.raw";
  const auto wav = dir / "minute.wav";
  const std::string text =
      "Good morning everyone. Let us go through the open items from last week. The release is planned for "
      "Thursday, the migration still needs a review, and the customer call moved to the afternoon.";
  if (run({"espeak-ng", "-w", voice.string(), text}) != 0) throw std::runtime_error("espeak-ng failed");
  if (run({"sox", voice.string(), "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
           raw.string(), "repeat", "20", "trim", "0", "60"}) != 0) {
    throw std::runtime_error("sox failed");
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  if (samples.size() != 60u * 48000u) throw std::runtime_error("the speech is not one minute long");
  auto w = brunq::native::create_recording_wav(wav);
  if (!w || !w->append(samples) || !w->finalize()) throw std::runtime_error("writing the take failed");
  return wav;
}

void BM_EncodeM4aVsFfmpeg(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "brunq-m4a-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = pattern;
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

  const double n = static_cast<double>(state.iterations());
  state.counters["brunq_s"] = t_ours / n;
  state.counters["ffmpeg_s"] = t_ffmpeg / n;
  state.counters["ratio_vs_ffmpeg"] = t_ffmpeg / t_ours;
}

BENCHMARK(BM_EncodeM4aVsFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
