// The streaming resampler as a listener hears it and what it costs, beside libsoxr's plain fixed-ratio HQ
// converter measured in the same run on the same input, fed the same 20 ms blocks as the recorder feeds:
//
// - the provider's stream (48 → 16 kHz): what is left of 9–20 kHz tones, all of it folded into 0–8 kHz, relative
//   to the tone (goal: at least 100 dB down);
// - the take's tracks from a 44.1 kHz device and from a 48 kHz device whose crystal runs 0.3 % fast, at 48.144 kHz
//   (ours follows it as a retune, the reference is built for the exact pair of rates): THD+N of an 8 kHz tone
//   (goal: at least 100 dB down) and the response at 16 kHz;
// - the CPU time of each conversion, in percent of a core per second of audio (goal: under 1 %).
//
// A goal of the form "ours<=X" bounds our figure itself.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_report.h"
#include "native/resampler.h"
#include "support/tone_analysis.h"

namespace {

constexpr std::uint32_t kStreamRate = 16000;
constexpr std::uint32_t kTakeRate = 48000;
// A 48 kHz device 0.3 % fast, as its measured rate.
constexpr double kFastDevice = 48144.0;

// One conversion the recorder makes: from a device's true rate to the output rate. `built` is the whole rate
// ours is built at (then retuned to `device`, as the recorder does once it has measured the device).
struct Conversion {
  const char* name;
  double device;
  std::uint32_t built;
  std::uint32_t to;
};

constexpr Conversion kStream{"48->16k", 48000.0, 48000, kStreamRate};
constexpr Conversion kFrom44{"44.1->48k", 44100.0, 44100, kTakeRate};
constexpr Conversion kFast{"48.144->48k", kFastDevice, 48000, kTakeRate};

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Our resampler as the recorder uses it: built at the device's whole rate, retuned to its measured rate.
brunq::native::Resampler ours_for(const Conversion& c) {
  brunq::native::Resampler r(c.built, c.to);
  r.retune(c.device);
  return r;
}

// libsoxr's HQ converter for the exact pair of rates, fixed ratio.
class SoxrHq {
 public:
  SoxrHq(double from, double to) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    s_ = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    if (error) throw std::runtime_error(error);
    ratio_ = from / to;
  }
  SoxrHq(const SoxrHq&) = delete;
  SoxrHq& operator=(const SoxrHq&) = delete;
  ~SoxrHq() { soxr_delete(s_); }

  std::span<const float> process(std::span<const float> in) {
    out_.resize(static_cast<std::size_t>(static_cast<double>(in.size()) / ratio_) + 64);
    std::size_t idone = 0;
    std::size_t odone = 0;
    soxr_process(s_, in.data(), in.size(), &idone, out_.data(), out_.size(), &odone);
    return {out_.data(), odone};
  }

 private:
  soxr_t s_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> out_;
};

// The whole input through a converter in 20 ms blocks, outputs joined.
template <class Process>
std::vector<float> stream(std::span<const float> input, std::size_t block, Process process) {
  std::vector<float> joined;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const std::span<const float> part = process(input.subspan(at, std::min(block, input.size() - at)));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

struct Outputs {
  std::vector<float> ours;
  std::vector<float> reference;
};

// `seconds` of a tone at `frequency` (true time) as the device captures it, through ours and the reference.
Outputs convert_tone(const Conversion& c, double frequency, double seconds) {
  // Off the sample grid by a phase, so that no tone is a few exact values repeated.
  const auto input =
      brunq::test::make_tone(frequency, c.device, static_cast<std::size_t>(seconds * c.device), 0.5, 0.3);
  const std::size_t block = c.built / 50;
  auto ours = ours_for(c);
  SoxrHq reference(c.device, c.to);
  return {stream(input, block, [&](std::span<const float> x) { return ours.resample_view(x); }),
          stream(input, block, [&](std::span<const float> x) { return reference.process(x); })};
}

// One second of output from half a second in: past the start-up of both and the switch from a copy of ours.
std::span<const float> steady(const std::vector<float>& y, std::uint32_t rate) {
  if (y.size() < 3 * rate / 2) throw std::runtime_error("the conversion gave too little output");
  return std::span<const float>(y).subspan(rate / 2, rate);
}

void BM_AliasesAt48To16(benchmark::State& state) {
  const double frequency = static_cast<double>(state.range(0));
  double ours = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    const Outputs out = convert_tone(kStream, frequency, 2.0);
    // Everything in the output is the tone folded down; relative to the tone's own level (-6 dBFS).
    ours = brunq::test::rms_db(steady(out.ours, kStreamRate)) + 6.0206;
    reference = brunq::test::rms_db(steady(out.reference, kStreamRate)) + 6.0206;
  }
  state.counters["ours_db"] = ours;
  state.counters["soxr_hq_db"] = reference;
  brunq::bench::record(std::string("resampler ") + kStream.name + ": alias of " +
                           std::to_string(state.range(0) / 1000) + " kHz (vs soxr HQ)",
                       ours, reference, "dB", "ours<=-100");
}
BENCHMARK(BM_AliasesAt48To16)->Arg(9000)->Arg(12000)->Arg(16000)->Arg(19000)->Arg(20000)->Iterations(1);

const Conversion& take_conversion(std::int64_t index) { return index == 0 ? kFrom44 : kFast; }

void BM_TakeConversion(benchmark::State& state) {
  const Conversion& c = take_conversion(state.range(0));
  double thd_ours = 0.0;
  double thd_reference = 0.0;
  double response_ours = 0.0;
  double response_reference = 0.0;
  for (auto _ : state) {
    const Outputs at8k = convert_tone(c, 8000.0, 2.0);
    thd_ours = brunq::test::thd_n_db(steady(at8k.ours, c.to), 8000.0, c.to);
    thd_reference = brunq::test::thd_n_db(steady(at8k.reference, c.to), 8000.0, c.to);
    // The level of a 16 kHz tone out against in (-6 dBFS).
    const Outputs at16k = convert_tone(c, 16000.0, 2.0);
    response_ours = brunq::test::tone_level_db(steady(at16k.ours, c.to), 16000.0, c.to) + 6.0206;
    response_reference = brunq::test::tone_level_db(steady(at16k.reference, c.to), 16000.0, c.to) + 6.0206;
  }
  state.counters["thd_n_8k_ours_db"] = thd_ours;
  state.counters["thd_n_8k_soxr_hq_db"] = thd_reference;
  state.counters["response_16k_ours_db"] = response_ours;
  state.counters["response_16k_soxr_hq_db"] = response_reference;
  const std::string name = std::string("resampler ") + c.name;
  brunq::bench::record(name + ": THD+N at 8 kHz (vs soxr HQ)", thd_ours, thd_reference, "dB", "ours<=-100");
  brunq::bench::record(name + ": 16 kHz response (vs soxr HQ)", response_ours, response_reference, "dB");
}
BENCHMARK(BM_TakeConversion)->Arg(0)->Arg(1)->Iterations(1);

// A signal with speech-band tones and a little hiss over the whole band, at the device's rate.
std::vector<float> test_signal(double rate, double seconds) {
  std::mt19937 rng(42);
  std::normal_distribution<float> hiss(0.0f, 0.02f);
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t k = 0; k < v.size(); ++k) {
    const double t = static_cast<double>(k) / rate;
    v[k] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                              0.2 * std::sin(2 * std::numbers::pi * 3150.0 * t)) +
           hiss(rng);
  }
  return v;
}

const Conversion& cost_conversion(std::int64_t index) {
  return index == 0 ? kStream : index == 1 ? kFrom44 : kFast;
}

// Each iteration streams 10 s of audio through ours and then the reference, one after the other on this thread,
// both converters kept across iterations (the steady state of a long recording).
void BM_Cost(benchmark::State& state) {
  const Conversion& c = cost_conversion(state.range(0));
  constexpr double kSeconds = 10.0;
  const std::vector<float> input = test_signal(c.device, kSeconds);
  const std::span<const float> all(input);
  const std::size_t block = c.built / 50;
  auto ours = ours_for(c);
  SoxrHq reference(c.device, c.to);
  double cpu_ours = 0.0;
  double cpu_reference = 0.0;
  std::size_t produced = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (std::size_t at = 0; at < input.size(); at += block) {
      const auto y = ours.resample_view(all.subspan(at, std::min(block, input.size() - at)));
      benchmark::DoNotOptimize(y.data());
      produced += y.size();
    }
    const double t1 = thread_cpu_seconds();
    for (std::size_t at = 0; at < input.size(); at += block) {
      const auto y = reference.process(all.subspan(at, std::min(block, input.size() - at)));
      benchmark::DoNotOptimize(y.data());
      produced += y.size();
    }
    const double t2 = thread_cpu_seconds();
    cpu_ours += t1 - t0;
    cpu_reference += t2 - t1;
  }
  benchmark::DoNotOptimize(produced);
  const double audio = kSeconds * static_cast<double>(state.iterations());
  const double ours_pct = 100.0 * cpu_ours / audio;
  const double reference_pct = 100.0 * cpu_reference / audio;
  state.counters["ours_pct_of_a_core"] = ours_pct;
  state.counters["soxr_hq_pct_of_a_core"] = reference_pct;
  brunq::bench::record(std::string("resampler ") + c.name + ": CPU per audio s (vs soxr HQ)", ours_pct,
                       reference_pct, "% of core", "ours<=1");
}
BENCHMARK(BM_Cost)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
