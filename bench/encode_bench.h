// Helpers of the encoding benchmarks: child programs, a minute of speech as a take file, a scratch folder and
// the counters against the ffmpeg program.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_report.h"
#include "native/recording_wav.h"

extern char** environ;

namespace brunq::bench {

// Runs a program found on PATH and waits for it: its exit status, or -1 when it could not start or did not exit.
inline int run(std::vector<std::string> args) {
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
inline std::filesystem::path make_minute_of_speech(const std::filesystem::path& dir) {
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

// A new folder under the temporary directory named from `prefix`; empty (and the benchmark marked failed) when
// it cannot be made.
inline std::filesystem::path make_scratch_folder(benchmark::State& state, const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary folder");
    return {};
  }
  return pattern;
}

// Seconds per iteration of ours and of ffmpeg, and ffmpeg / ours (above 1: ours is faster). Goal: ours at most
// 1.2 times ffmpeg's time.
inline void report_against_ffmpeg(benchmark::State& state, const char* measure, double t_ours, double t_ffmpeg) {
  const double n = static_cast<double>(state.iterations());
  record(measure, t_ours / n, t_ffmpeg / n, "s", "<=1.2");
  state.counters["brunq_s"] = t_ours / n;
  state.counters["ffmpeg_s"] = t_ffmpeg / n;
  state.counters["ratio_vs_ffmpeg"] = t_ffmpeg / t_ours;
}

}  // namespace brunq::bench
