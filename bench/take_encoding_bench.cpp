// Encoding a two-track take (a minute of espeak-ng speech on the microphone, a minute of a tone as system audio):
// `encode_take` with the FFmpeg encoder against the ffmpeg program making the same three files in one run with
// the same settings (FFmpeg's AAC, 96 kbit/s, 48000 Hz mono; the mix through amix at unit gain). Each iteration
// copies the two WAV files into a fresh take folder first, untimed, since encoding deletes them. Counters: seconds
// per take of each, and ffmpeg / ours (above 1: ours is faster). Needs espeak-ng, sox and ffmpeg.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/take_upload.h"
#include "encode_bench.h"
#include "native/linux/ffmpeg_m4a_encoder.h"
#include "native/recording_wav.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace brunq::bench;

// A minute of a 440 Hz tone at half scale, as a take file.
fs::path make_minute_of_tone(const fs::path& dir) {
  const auto wav = dir / "tone.wav";
  std::vector<std::int16_t> samples(60u * 48000u);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(16000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 48000.0));
  auto w = brunq::native::create_recording_wav(wav);
  if (!w || !w->append(samples) || !w->finalize()) throw std::runtime_error("writing the tone failed");
  return wav;
}

void BM_EncodeTakeVsFfmpeg(benchmark::State& state) {
  const fs::path dir = make_scratch_folder(state, "brunq-take-bench");
  if (dir.empty()) return;
  const fs::path speech = make_minute_of_speech(dir);
  const fs::path tone = make_minute_of_tone(dir);
  const fs::path take = dir / "take";
  const fs::path reference = dir / "reference";
  fs::create_directories(reference);
  const fs::path microphone = take / "t-microphone.wav";
  const fs::path system = take / "t-system.wav";
  brunq::native::FfmpegM4aEncoder encoder;
  const std::vector<std::string> aac = {"-c:a", "aac", "-b:a", "96k", "-ar", "48000", "-ac", "1"};

  double t_ours = 0, t_ffmpeg = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(take);
    fs::create_directories(take);
    fs::copy_file(speech, microphone);
    fs::copy_file(tone, system);
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto tracks = brunq::content::encode_take(encoder, microphone, system);
    auto t1 = Clock::now();
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", speech.string(), "-i",
                                     tone.string(), "-filter_complex",
                                     "[0:a][1:a]amix=inputs=2:duration=longest:normalize=0[mix]"};
    for (const auto& [map, name] : std::vector<std::pair<std::string, std::string>>{
             {"0:a", "microphone.m4a"}, {"1:a", "system.m4a"}, {"[mix]", "mixed.m4a"}}) {
      args.insert(args.end(), {"-map", map});
      args.insert(args.end(), aac.begin(), aac.end());
      args.push_back((reference / name).string());
    }
    const int status = run(args);
    auto t2 = Clock::now();
    if (!tracks || tracks->size() != 3 || status != 0) {
      state.SkipWithError("an encode failed");
      break;
    }
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_ffmpeg += std::chrono::duration<double>(t2 - t1).count();
  }
  fs::remove_all(dir);

  report_against_ffmpeg(state, "take encoding, two tracks and the mix (vs ffmpeg)", t_ours, t_ffmpeg);
}

BENCHMARK(BM_EncodeTakeVsFfmpeg)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
