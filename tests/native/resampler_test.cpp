#include "native/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "support/tone_analysis.h"

namespace brunq::native {
namespace {

using test::envelope_swing_db;
using test::fit_tone;
using test::make_tone;
using test::rms_db;
using test::thd_n_db;
using test::tone_level_beside_dbc;
using test::tone_level_db;

constexpr double kPi = std::numbers::pi;

// The whole input through the resampler in blocks of `block`, then its flush.
std::vector<float> convert(Resampler& r, std::span<const float> input, std::size_t block = 480) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const auto part = r.resample_view(input.subspan(at, std::min(block, input.size() - at)));
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto tail = r.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The middle of a converted signal, away from its start and end.
std::span<const float> middle(const std::vector<float>& v, double rate) {
  const auto edge = static_cast<std::size_t>(rate / 10);
  return std::span<const float>(v).subspan(edge, v.size() - 2 * edge);
}

// A tone as a device whose crystal runs at `device_rate` captures it: `frequency` in true time.
std::vector<float> captured_tone(double frequency, double device_rate, double seconds, double amplitude = 0.5) {
  return make_tone(frequency, device_rate, static_cast<std::size_t>(seconds * device_rate), amplitude);
}

TEST(Resampler, EqualRatesCopyTheInputItself) {
  Resampler r(48000, 48000);
  const auto in = make_tone(1000, 48000, 700);
  for (std::size_t at = 0; at < in.size(); at += 100) {
    const std::span<const float> block(in.data() + at, 100);
    const auto out = r.resample_view(block);
    EXPECT_EQ(out.data(), block.data());
    EXPECT_EQ(out.size(), block.size());
  }
  r.retune(48000.0);
  EXPECT_FALSE(r.converting());
  EXPECT_TRUE(r.flush().empty());
  EXPECT_EQ(r.position(), 0.0);
}

// The provider's stream: nothing above 8 kHz folds into the band the recogniser listens to, and the speech band
// passes flat, from the device rates that come.
TEST(Resampler, DownToTheStreamRateLeavesNoAliasAndAFlatBand) {
  for (const std::uint32_t from : {48000u, 44100u}) {
    SCOPED_TRACE(from);
    for (const double f : {9000.0, 12000.0, 19000.0, 20000.0}) {
      SCOPED_TRACE(f);
      Resampler r(from, 16000);
      const auto in = make_tone(f, from, from);
      const auto out = convert(r, in);
      // Relative to the input tone: whatever is left sits below 8 kHz.
      EXPECT_LE(rms_db(middle(out, 16000)) - rms_db(in), -70.0);
    }
    for (const double f : {1000.0, 2500.0, 4000.0, 5500.0, 7000.0}) {
      SCOPED_TRACE(f);
      Resampler r(from, 16000);
      const auto out = convert(r, make_tone(f, from, from));
      EXPECT_NEAR(tone_level_db(middle(out, 16000), f, 16000), 20 * std::log10(0.5), 1.0);
    }
  }
}

// The take's tracks from a 44.1 kHz device and from devices off their claimed rate: clean, flat to 16 kHz and
// without images.
TEST(Resampler, UpToTheTakeRateIsCleanFlatAndWithoutImages) {
  struct Case {
    std::uint32_t built;  // the rate the device claims
    double rate;          // the rate it runs at, measured
  };
  for (const Case c : {Case{44100, 44100.0}, Case{48000, 48000 * 1.003}, Case{48000, 48000 * 0.995}}) {
    SCOPED_TRACE(c.rate);
    for (const double f : {1000.0, 8000.0}) {
      SCOPED_TRACE(f);
      Resampler r(c.built, 48000);
      r.retune(c.rate);
      const auto out = convert(r, captured_tone(f, c.rate, 1.0));
      const auto mid = middle(out, 48000);
      EXPECT_LE(thd_n_db(mid, f, 48000), -100.0);
      // The image of the device's rate folded about the take's.
      const double image = 48000 - (c.rate - f);
      EXPECT_LE(tone_level_beside_dbc(mid, image, f, 48000), -60.0);
    }
    for (const double f : {2000.0, 6000.0, 10000.0, 13000.0, 16000.0}) {
      SCOPED_TRACE(f);
      Resampler r(c.built, 48000);
      r.retune(c.rate);
      const auto out = convert(r, captured_tone(f, c.rate, 0.5));
      EXPECT_NEAR(tone_level_db(middle(out, 48000), f, 48000), 20 * std::log10(0.5), 1.0);
    }
  }
}

// A ratio that moves while the tone plays: a device's rate settled at once, a steering that glides. The highs
// neither swell nor fade and the tone stays clean.
TEST(Resampler, AMovingRatioLeavesNoFlutter) {
  struct Case {
    double start;  // the device's rate relative to its claimed 48000 Hz, at the start and at the end
    double end;
  };
  for (const Case c : {Case{1.003, 1.003}, Case{0.995, 0.995}, Case{1.001, 1.004}}) {
    SCOPED_TRACE(c.end);
    for (const double f : {16000.0, 19000.0}) {
      SCOPED_TRACE(f);
      // The device's crystal glides linearly; the tone is true in real time, and each block is retuned to the
      // rate of its time, as the timeline's measurement and steering would.
      const double seconds = 2.0;
      const auto n = static_cast<std::size_t>(seconds * 48000);
      std::vector<float> in(n);
      std::vector<double> rate_at(n);
      double phase = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        rate_at[i] = 48000 * (c.start + (c.end - c.start) * static_cast<double>(i) / static_cast<double>(n));
        in[i] = static_cast<float>(0.5 * std::cos(phase));
        phase += 2 * kPi * f / rate_at[i];
      }
      Resampler r(48000, 48000);
      std::vector<float> out;
      for (std::size_t at = 0; at < n; at += 480) {
        r.retune(rate_at[at]);
        const auto part = r.resample_view(std::span<const float>(in).subspan(at, std::min<std::size_t>(480, n - at)));
        out.insert(out.end(), part.begin(), part.end());
      }
      const auto mid = middle(out, 48000);
      EXPECT_LE(envelope_swing_db(mid, f, 48000, 480, 240), 1.0);
      // A steady rate leaves the tone as clean as the converter makes it.
      if (c.start == c.end) {
        EXPECT_LE(thd_n_db(mid, f, 48000), -90.0);
      }
    }
  }
}

// The first retune away from a copy: the output goes on at the same time and level, with no click.
TEST(Resampler, TheSwitchFromACopyHasNoSeam) {
  for (const double f : {1000.0, 8000.0, 16000.0}) {
    SCOPED_TRACE(f);
    Resampler r(48000, 48000);
    const auto in = captured_tone(f, 48000, 1.0);
    std::vector<float> out;
    std::size_t switched_at = 0;
    for (std::size_t at = 0; at < in.size(); at += 480) {
      // Retuned to a rate a hair off: the conversion must go on where the copy left off.
      if (at == 24000) {
        r.retune(48000.5);
        switched_at = out.size();
      }
      const auto part = r.resample_view(std::span<const float>(in).subspan(at, 480));
      out.insert(out.end(), part.begin(), part.end());
    }
    ASSERT_EQ(switched_at, 24000u);
    // Before and after: the same tone in phase with the input's time (the rate 1e-5 off moves it by well under a
    // sample in the stretch measured).
    const auto before = fit_tone(std::span<const float>(out).subspan(switched_at - 4800, 4800), f, 48000);
    const auto after = fit_tone(std::span<const float>(out).subspan(switched_at + 2400, 4800), f, 48000);
    const double w = 2 * kPi * f / 48000;
    const double expected_shift = std::remainder(w * 7200.0, 2 * kPi);
    const double phase_step = std::remainder(after.phase - before.phase - expected_shift, 2 * kPi);
    EXPECT_LE(std::abs(phase_step) / w, 0.75) << "samples";
    EXPECT_NEAR(20 * std::log10(after.amplitude / before.amplitude), 0.0, 0.5);
    // Across the switch itself: no click, the envelope holds within 2 dB at the top of the band, 1 dB below it.
    const auto around = std::span<const float>(out).subspan(switched_at - 960, 3840);
    EXPECT_LE(envelope_swing_db(around, f, 48000, 240, 60), f > 10000 ? 2.0 : 1.0);
  }
}

// Splitting the input differently gives the same output.
TEST(Resampler, BlockSplittingGivesTheSameOutput) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> in(48200);
  for (auto& x : in) x = d(rng);
  for (const double rate : {44100.0, 48000 * 1.003}) {
    SCOPED_TRACE(rate);
    Resampler whole(static_cast<std::uint32_t>(std::lround(rate)), 48000);
    whole.retune(rate);
    const auto one = convert(whole, std::span<const float>(in).subspan(0, static_cast<std::size_t>(rate)), in.size());
    Resampler split(static_cast<std::uint32_t>(std::lround(rate)), 48000);
    split.retune(rate);
    std::vector<float> many;
    std::size_t at = 0;
    for (std::size_t n = 1; at < static_cast<std::size_t>(rate); n = n * 7 % 1013 + 1) {
      n = std::min(n, static_cast<std::size_t>(rate) - at);
      const auto part = split.resample_view(std::span<const float>(in).subspan(at, n));
      many.insert(many.end(), part.begin(), part.end());
      at += n;
    }
    const auto tail = split.flush();
    many.insert(many.end(), tail.begin(), tail.end());
    ASSERT_EQ(many.size(), one.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < one.size(); ++i) worst = std::max(worst, std::abs(double(one[i]) - many[i]));
    EXPECT_LE(worst, 1e-5);
  }
}

// A click at input time t comes out at t in output time, from the first block on, and nothing of the input is
// lost at the end: the output lasts what the input lasts.
TEST(Resampler, AClickKeepsItsTimeAndTheEndIsKept) {
  struct Case {
    std::uint32_t from;
    std::uint32_t to;
    double rate;
  };
  for (const Case c : {Case{48000, 16000, 48000.0}, Case{44100, 16000, 44100.0}, Case{44100, 48000, 44100.0},
                       Case{48144, 48000, 48000 * 1.003}, Case{47760, 48000, 48000 * 0.995}}) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.to);
    const double ratio = c.rate / c.to;
    for (const std::size_t click : {std::size_t{40}, std::size_t{9000}}) {
      SCOPED_TRACE(click);
      std::vector<float> in(static_cast<std::size_t>(c.rate / 2), 0.0f);
      in[click] = 1.0f;
      Resampler r(c.from, c.to);
      r.retune(c.rate);
      const auto out = convert(r, in);
      EXPECT_NEAR(static_cast<double>(out.size()), static_cast<double>(in.size()) / ratio, 1.0);
      // The click's centre: the peak of its band-limited pulse, refined by a parabola through its neighbours.
      const auto peak = static_cast<std::size_t>(std::max_element(out.begin(), out.end(), [](float a, float b) {
                                                   return std::abs(a) < std::abs(b);
                                                 }) - out.begin());
      ASSERT_GT(peak, 0u);
      ASSERT_LT(peak + 1, out.size());
      const double l = out[peak - 1], m = out[peak], h = out[peak + 1];
      const double centre = static_cast<double>(peak) + 0.5 * (l - h) / (l - 2 * m + h);
      EXPECT_NEAR(centre, static_cast<double>(click) / ratio, 1.0);
    }
  }
}

// The end of a stream: a tone that stops is not cut short, its last cycles come out of the flush.
TEST(Resampler, TheFlushGivesTheLastOfTheSignal) {
  Resampler r(44100, 48000);
  const auto in = make_tone(1000, 44100, 4410);
  const auto out = convert(r, in);
  ASSERT_NEAR(static_cast<double>(out.size()), 4800.0, 1.0);
  EXPECT_NEAR(tone_level_db(std::span<const float>(out).subspan(4320, 480), 1000, 48000), 20 * std::log10(0.5), 0.5);
  // After a flush the converter starts as after silence: a second burst keeps its own time.
  const auto again = convert(r, in);
  ASSERT_NEAR(static_cast<double>(again.size()), 4800.0, 1.0);
  double worst = 0.0;
  for (std::size_t i = 0; i < 4800; ++i) worst = std::max(worst, std::abs(double(again[i]) - out[i]));
  EXPECT_LE(worst, 1e-5);
}

// A device that claims another rate (a profile switch) starts afresh without losing what the old rate held.
TEST(Resampler, AnotherRateGivesOutTheOldTailAndStartsAfresh) {
  Resampler r(48096, 48000);
  r.retune(48000 * 1.002);
  const auto first = make_tone(1000, 48000 * 1.002, 4800);
  auto out = r.resample(first);
  r.retune(16000.0);
  EXPECT_EQ(r.from_rate(), 16000u);
  const auto second = make_tone(1000, 16000, 1600);
  const auto more = r.resample(second);
  out.insert(out.end(), more.begin(), more.end());
  const auto tail = r.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  EXPECT_NEAR(static_cast<double>(out.size()), 4800 / 1.002 + 4800, 2.0);
  // The take's own rate again copies, as a new resampler would.
  r.retune(48000.0);
  EXPECT_FALSE(r.converting());
}

TEST(Resampler, AZeroRateGivesNothing) {
  Resampler r(0, 48000);
  EXPECT_TRUE(r.resample(make_tone(1000, 48000, 480)).empty());
  Resampler s(48000, 0);
  EXPECT_TRUE(s.resample(make_tone(1000, 48000, 480)).empty());
  s.retune(44100.0);
  EXPECT_TRUE(s.resample(make_tone(1000, 48000, 480)).empty());
}

}  // namespace
}  // namespace brunq::native
