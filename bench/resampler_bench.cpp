// Throughput of the streaming resampler against two reference resamplers on the same input, in the same run:
// libsoxr at its quick quality and speexdsp at quality 3. Each iteration streams 10 s of mono audio through
// each of the three in 20 ms blocks (as the recorder does) and times them one after the other, so that the
// three see the same machine state. Counters: input samples per second of each, and the ratios
// brunq / soxr and brunq / speex (above 1: ours is faster). Goal: at least twice soxr quick.
//
// Ours is plain linear interpolation without a filter, writing into a buffer it reuses; the references filter
// (soxr quick: cubic; speex 3: a short windowed sinc) and write into a buffer given to them. What the missing
// filter costs shows beside the speed: the signal-to-noise ratio of a 1 kHz sine through each, in dB (the
// output against the best-fitting 1 kHz sine; aliases and interpolation error count as noise).
#include <benchmark/benchmark.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_report.h"
#include "native/resampler.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> test_signal(std::uint32_t rate, double seconds) {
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

class Soxr {
 public:
  Soxr(std::uint32_t from, std::uint32_t to) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
    s_ = soxr_create(from, to, 1, &err, &io, &q, nullptr);
    if (err) throw std::runtime_error(err);
  }
  ~Soxr() { soxr_delete(s_); }
  std::size_t process(const float* in, std::size_t n, std::vector<float>& out) {
    std::size_t idone = 0, odone = 0;
    soxr_process(s_, in, n, &idone, out.data(), out.size(), &odone);
    return odone;
  }

 private:
  soxr_t s_ = nullptr;
};

class Speex {
 public:
  Speex(std::uint32_t from, std::uint32_t to) {
    int err = 0;
    s_ = speex_resampler_init(1, from, to, 3, &err);
    if (!s_) throw std::runtime_error("speex_resampler_init");
  }
  ~Speex() { speex_resampler_destroy(s_); }
  std::size_t process(const float* in, std::size_t n, std::vector<float>& out) {
    std::size_t written = 0;
    while (n > 0) {
      spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
      spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_float(s_, 0, in, &in_len, out.data(), &out_len);
      in += in_len;
      n -= in_len;
      written += out_len;
      if (in_len == 0 && out_len == 0) break;
    }
    return written;
  }

 private:
  SpeexResamplerState* s_ = nullptr;
};

std::vector<float> sine_1k(std::uint32_t rate, double seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate * seconds));
  for (std::size_t k = 0; k < v.size(); ++k)
    v[k] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(k) / rate));
  return v;
}

// Signal-to-noise of y (at `rate`) against the 1 kHz sine fitted to it over one second after the first
// tenth (past any start-up delay). One second holds whole periods, so the projections are the fit.
double snr_db(const std::vector<float>& y, std::uint32_t rate) {
  const std::size_t from = rate / 10;
  const std::size_t n = rate;
  if (y.size() < from + n) return 0;
  const double w = 2 * std::numbers::pi * 1000.0 / rate;
  double s = 0, c = 0, mean = 0;
  for (std::size_t k = 0; k < n; ++k) {
    s += y[from + k] * std::sin(w * static_cast<double>(k));
    c += y[from + k] * std::cos(w * static_cast<double>(k));
    mean += y[from + k];
  }
  s *= 2.0 / static_cast<double>(n);
  c *= 2.0 / static_cast<double>(n);
  mean /= static_cast<double>(n);
  double signal = 0, noise = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double fit = s * std::sin(w * static_cast<double>(k)) + c * std::cos(w * static_cast<double>(k)) + mean;
    signal += fit * fit;
    noise += (y[from + k] - fit) * (y[from + k] - fit);
  }
  return 10 * std::log10(signal / noise);
}

// The whole input through `process` in blocks, outputs joined.
template <class Process>
std::vector<float> stream(const std::vector<float>& input, std::size_t block, Process process) {
  std::vector<float> joined;
  for (std::size_t at = 0; at < input.size(); at += block) {
    auto part = process(std::span<const float>(input).subspan(at, std::min(block, input.size() - at)));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return joined;
}

struct Snr {
  double brunq, soxr, speex;
};

Snr sine_snr(std::uint32_t from, std::uint32_t to) {
  const auto sine = sine_1k(from, 2.0);
  const std::size_t block = from / 50;
  std::vector<float> out(block * to / from + 64);
  brunq::native::Resampler ours(from, to);
  Soxr soxr(from, to);
  Speex speex(from, to);
  const auto y_ours = stream(sine, block, [&](std::span<const float> x) { return ours.resample(x); });
  const auto y_soxr = stream(sine, block, [&](std::span<const float> x) {
    return std::span<const float>(out.data(), soxr.process(x.data(), x.size(), out));
  });
  const auto y_speex = stream(sine, block, [&](std::span<const float> x) {
    return std::span<const float>(out.data(), speex.process(x.data(), x.size(), out));
  });
  return {snr_db(y_ours, to), snr_db(y_soxr, to), snr_db(y_speex, to)};
}

void BM_ResamplerVsReferences(benchmark::State& state) {
  const auto from = static_cast<std::uint32_t>(state.range(0));
  const auto to = static_cast<std::uint32_t>(state.range(1));
  const std::vector<float> input = test_signal(from, 10.0);
  const std::size_t block = from / 50;
  std::vector<float> out(block * to / from + 64);

  brunq::native::Resampler ours(from, to);
  Soxr soxr(from, to);
  Speex speex(from, to);

  double t_ours = 0, t_soxr = 0, t_speex = 0;
  std::size_t produced = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < input.size(); at += block) {
      auto y = ours.resample_view(std::span<const float>(input).subspan(at, std::min(block, input.size() - at)));
      benchmark::DoNotOptimize(y.data());
      produced += y.size();
    }
    auto t1 = Clock::now();
    for (std::size_t at = 0; at < input.size(); at += block) {
      produced += soxr.process(input.data() + at, std::min(block, input.size() - at), out);
      benchmark::DoNotOptimize(out.data());
    }
    auto t2 = Clock::now();
    for (std::size_t at = 0; at < input.size(); at += block) {
      produced += speex.process(input.data() + at, std::min(block, input.size() - at), out);
      benchmark::DoNotOptimize(out.data());
    }
    auto t3 = Clock::now();
    t_ours += std::chrono::duration<double>(t1 - t0).count();
    t_soxr += std::chrono::duration<double>(t2 - t1).count();
    t_speex += std::chrono::duration<double>(t3 - t2).count();
  }
  benchmark::DoNotOptimize(produced);

  const double samples = static_cast<double>(input.size()) * static_cast<double>(state.iterations());
  const double ours_sps = samples / t_ours;
  const double soxr_sps = samples / t_soxr;
  const double speex_sps = samples / t_speex;
  state.counters["brunq_samples_per_s"] = ours_sps;
  state.counters["soxr_quick_samples_per_s"] = soxr_sps;
  state.counters["speex_q3_samples_per_s"] = speex_sps;
  state.counters["ratio_vs_soxr"] = ours_sps / soxr_sps;
  state.counters["ratio_vs_speex"] = ours_sps / speex_sps;

  const Snr snr = sine_snr(from, to);
  state.counters["snr_1k_brunq_db"] = snr.brunq;
  state.counters["snr_1k_soxr_db"] = snr.soxr;
  state.counters["snr_1k_speex_db"] = snr.speex;
  const std::string rates = std::to_string(from) + "->" + std::to_string(to);
  brunq::bench::record("resampler " + rates + " vs soxr quick", ours_sps, soxr_sps, "samples/s", ">=2");
  brunq::bench::record("resampler " + rates + " 1 kHz SNR vs soxr quick", snr.brunq, snr.soxr, "dB");
  brunq::bench::record("resampler " + rates + " 1 kHz SNR vs speex q3", snr.brunq, snr.speex, "dB");
}

BENCHMARK(BM_ResamplerVsReferences)
    ->ArgNames({"from", "to"})
    ->Args({48000, 16000})
    ->Args({44100, 48000})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

BRUNQ_BENCHMARK_MAIN();
