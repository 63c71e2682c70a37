#include "native/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brunq::native {
namespace {

std::vector<float> iota_block(int from, int count) {
  std::vector<float> v;
  for (int i = 0; i < count; ++i) v.push_back(static_cast<float>(from + i));
  return v;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

bool same_float_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Resampler, EqualRatesCopyAndNeverTouchTheState) {
  Resampler r(48000, 48000);
  for (int round = 0; round < 5; ++round) {
    auto in = iota_block(round * 7, 7);
    EXPECT_EQ(r.resample(in), in);
  }
  EXPECT_EQ(r.resample({}), std::vector<float>{});
  EXPECT_FALSE(r.last().has_value());
  EXPECT_EQ(r.position(), 0.0);
}

TEST(Resampler, DownsamplingByThreeHoldsTheLastSampleBack) {
  Resampler r(48000, 16000);
  EXPECT_EQ(r.resample(iota_block(0, 10)), (std::vector<float>{0, 3, 6}));
  EXPECT_EQ(r.position(), -1.0);
  EXPECT_EQ(r.last(), 9.0f);

  // The next block starts between the held-back sample and its own first sample.
  EXPECT_EQ(r.resample(iota_block(10, 3)), (std::vector<float>{9}));
  EXPECT_EQ(r.position(), -1.0);
  EXPECT_EQ(r.last(), 12.0f);
}

TEST(Resampler, UpsamplingInterpolatesWithTheFractionRoundedToFloat) {
  Resampler r(16000, 48000);
  EXPECT_EQ(r.resample(std::vector<float>{0, 3}), (std::vector<float>{0, 1, 2}));
  EXPECT_NEAR(r.position(), -1.0, 1e-12);
  EXPECT_EQ(r.last(), 3.0f);

  // t is (p - floor p) rounded to a float before it multiplies: 1/3 rounds up to 0.33333334f.
  Resampler s(16000, 48000);
  auto out = s.resample(std::vector<float>{0.0f, 0.75f});
  ASSERT_EQ(out.size(), 3u);
  const float t = static_cast<float>(1.0 / 3.0);
  EXPECT_TRUE(same_float_bits(out[1], (0.75f - 0.0f) * t + 0.0f));
}

TEST(Resampler, EmptyBlocksChangeNothing) {
  Resampler fresh(44100, 48000);
  EXPECT_TRUE(fresh.resample({}).empty());
  EXPECT_FALSE(fresh.last().has_value());
  EXPECT_EQ(fresh.position(), 0.0);

  Resampler used(44100, 48000);
  used.resample(iota_block(0, 100));
  const double p = used.position();
  const auto last = used.last();
  EXPECT_TRUE(used.resample({}).empty());
  EXPECT_EQ(used.position(), p);
  EXPECT_EQ(used.last(), last);
}

TEST(Resampler, OneSampleBlocks) {
  // A single-sample first block gives nothing; the next block interpolates from it (step 1/4, exact).
  Resampler up(8000, 32000);
  EXPECT_TRUE(up.resample(std::vector<float>{2.0f}).empty());
  EXPECT_EQ(up.position(), -1.0);
  EXPECT_EQ(up.last(), 2.0f);
  EXPECT_EQ(up.resample(std::vector<float>{8.0f}), (std::vector<float>{2.0f, 3.5f, 5.0f, 6.5f}));
  EXPECT_EQ(up.position(), -1.0);
  EXPECT_EQ(up.last(), 8.0f);

  // Downsampling by three one sample at a time: most blocks give nothing, and the output is that of one call.
  Resampler down(48000, 16000);
  std::vector<float> split;
  for (int k = 0; k < 14; ++k) {
    auto out = down.resample(std::vector<float>{static_cast<float>(k)});
    split.insert(split.end(), out.begin(), out.end());
  }
  EXPECT_EQ(split, (std::vector<float>{0, 3, 6, 9, 12}));
}

TEST(Resampler, AZeroRateGivesNothingInsteadOfLooping) {
  Resampler zero_in(0, 16000);
  EXPECT_TRUE(zero_in.resample(iota_block(0, 10)).empty());
  Resampler zero_out(48000, 0);
  EXPECT_TRUE(zero_out.resample(iota_block(0, 10)).empty());
}

struct RateCase {
  std::uint32_t from;
  std::uint32_t to;
  int n;
};

class ResamplerRates : public ::testing::TestWithParam<RateCase> {};

// A ramp x[k] = k interpolates to the read position itself, so every output can be checked against the exact
// position j * from / to, and the count against the last position that still has a right neighbour.
TEST_P(ResamplerRates, RampFollowsTheExactReadPosition) {
  const auto c = GetParam();
  Resampler r(c.from, c.to);
  auto out = r.resample(iota_block(0, c.n));

  // Output j exists while floor(j * from / to) + 1 <= n - 1, that is j * from < (n - 1) * to. When the last
  // sample's own position is an output position, the accumulated position decides whether that output comes
  // now (a hair before it, t close to 1) or with the next block.
  const std::int64_t limit = static_cast<std::int64_t>(c.n - 1) * c.to;
  const std::size_t expected = static_cast<std::size_t>((limit - 1) / c.from + 1);
  if (limit % c.from == 0) {
    ASSERT_TRUE(out.size() == expected || out.size() == expected + 1) << out.size();
  } else {
    ASSERT_EQ(out.size(), expected);
  }

  EXPECT_EQ(out[0], 0.0f) << "a fresh resampler starts exactly on the first sample";
  for (std::size_t j = 0; j < out.size(); ++j) {
    const double exact = static_cast<double>(j) * c.from / c.to;
    ASSERT_NEAR(out[j], exact, 1e-3 + exact * 1e-6) << "output " << j;
  }
  EXPECT_EQ(r.last(), static_cast<float>(c.n - 1));
  const double step = static_cast<double>(c.from) / c.to;
  EXPECT_GE(r.position(), -1.0 - 1e-9);
  EXPECT_LT(r.position(), step - 1.0 + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates,
                         ::testing::Values(RateCase{44100, 48000, 4410}, RateCase{48000, 16000, 4800},
                                           RateCase{8000, 48000, 800}, RateCase{16000, 48000, 1601},
                                           RateCase{48000, 44100, 4801}, RateCase{44100, 16000, 4410},
                                           RateCase{22050, 16000, 2205}));

TEST(Resampler, FirstSampleOfAFreshResamplerIsTheFirstInput) {
  for (auto [from, to] : {std::pair{44100u, 48000u}, {48000u, 16000u}, {8000u, 48000u}, {96000u, 16000u}}) {
    Resampler r(from, to);
    auto out = r.resample(std::vector<float>{0.123f, -0.5f, 0.25f, 0.75f, -1.0f, 0.5f, 0.0f});
    ASSERT_FALSE(out.empty()) << from << " -> " << to;
    EXPECT_TRUE(same_float_bits(out[0], 0.123f)) << from << " -> " << to;
  }
}

// The algorithm written out literally, one output at a time, to check the optimised loop against.
struct ReferenceResampler {
  std::optional<float> last;
  double position = 0.0;
  std::uint32_t from, to;

  std::vector<float> resample(const std::vector<float>& x) {
    if (from == to) return x;
    const std::size_t n = x.size();
    const double step = static_cast<double>(from) / static_cast<double>(to);
    std::vector<float> out;
    double p = position;
    auto at = [&](std::int64_t k) -> std::optional<float> {
      if (k < 0) return last;
      if (static_cast<std::size_t>(k) < n) return x[static_cast<std::size_t>(k)];
      return std::nullopt;
    };
    for (;;) {
      const double f = std::floor(p);
      const auto i = static_cast<std::int64_t>(f);
      const auto a = at(i);
      const auto b = at(i + 1);
      if (!a || !b) break;
      const float t = static_cast<float>(p - f);
      volatile float prod = (*b - *a) * t;  // no contraction into a fused multiply-add
      out.push_back(prod + *a);
      p += step;
    }
    position = p - static_cast<double>(n);
    if (n > 0) last = x[n - 1];
    return out;
  }
};

TEST(Resampler, MatchesTheLiteralAlgorithmBitForBit) {
  std::mt19937 rng(3);
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {{44100, 48000}, {48000, 16000}, {8000, 48000},
                                                           {48000, 44100}, {96000, 16000}, {11025, 16000},
                                                           {16000, 48000}, {22050, 48000}, {48000, 8000}};
  for (auto [from, to] : rates) {
    Resampler fast(from, to);
    ReferenceResampler ref{std::nullopt, 0.0, from, to};
    for (int call = 0; call < 400; ++call) {
      // Mostly small and odd sizes, with empty and one-sample blocks among them.
      const std::size_t len = std::uniform_int_distribution<std::size_t>(0, call % 5 == 0 ? 2 : 700)(rng);
      const auto block = noise(len, rng());
      const auto expected = ref.resample(block);
      const auto got = fast.resample(block);
      ASSERT_EQ(got.size(), expected.size()) << from << " -> " << to << " call " << call;
      for (std::size_t j = 0; j < got.size(); ++j)
        ASSERT_TRUE(same_float_bits(got[j], expected[j])) << from << " -> " << to << " call " << call << " output " << j;
      ASSERT_EQ(fast.position(), ref.position);
      ASSERT_EQ(fast.last(), ref.last);
    }
  }
}

// Long blocks take the vectorised runs through many binades of the read position (up to 2^15 here), and
// 20 ms blocks are what the recorder gives: both stay bit for bit equal to the literal algorithm, through
// the buffer the resampler reuses as well as through the copying call.
struct LongBlockCase {
  std::uint32_t from;
  std::uint32_t to;
  std::size_t block;
};

class ResamplerLongBlocks : public ::testing::TestWithParam<LongBlockCase> {};

TEST_P(ResamplerLongBlocks, MatchTheLiteralAlgorithmBitForBit) {
  const auto c = GetParam();
  const auto in = noise(40000, c.from ^ c.to);
  Resampler viewed(c.from, c.to);
  Resampler copied(c.from, c.to);
  ReferenceResampler ref{std::nullopt, 0.0, c.from, c.to};
  for (std::size_t at = 0; at < in.size(); at += c.block) {
    const std::vector<float> block(in.begin() + static_cast<std::ptrdiff_t>(at),
                                   in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + c.block)));
    const auto expected = ref.resample(block);
    const auto view = viewed.resample_view(block);
    const auto copy = copied.resample(block);
    ASSERT_EQ(view.size(), expected.size()) << "block at " << at;
    ASSERT_EQ(copy.size(), expected.size()) << "block at " << at;
    for (std::size_t j = 0; j < expected.size(); ++j) {
      ASSERT_TRUE(same_float_bits(view[j], expected[j])) << "block at " << at << " output " << j;
      ASSERT_TRUE(same_float_bits(copy[j], expected[j])) << "block at " << at << " output " << j;
    }
    ASSERT_EQ(viewed.position(), ref.position);
    ASSERT_EQ(copied.position(), ref.position);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, ResamplerLongBlocks,
    ::testing::Values(LongBlockCase{48000, 16000, 40000}, LongBlockCase{44100, 48000, 40000},
                      LongBlockCase{44100, 16000, 40000}, LongBlockCase{96000, 48000, 40000},
                      LongBlockCase{8000, 48000, 12000}, LongBlockCase{7919, 16000, 40000},
                      LongBlockCase{48000, 11025, 40000}, LongBlockCase{32000, 48000, 40000},
                      LongBlockCase{48000, 16000, 960}, LongBlockCase{44100, 48000, 882},
                      LongBlockCase{44100, 16000, 441}, LongBlockCase{22050, 16000, 441},
                      LongBlockCase{16000, 48000, 320}, LongBlockCase{96000, 16000, 1920}),
    [](const ::testing::TestParamInfo<LongBlockCase>& info) {
      return std::to_string(info.param.from) + "_to_" + std::to_string(info.param.to) + "_in_" +
             std::to_string(info.param.block);
    });

// Blocks of varying sizes (empty and one-sample blocks among them).
std::vector<float> resample_in_blocks(Resampler& r, const std::vector<float>& in, const std::vector<std::size_t>& sizes) {
  std::vector<float> out;
  std::size_t at = 0;
  for (std::size_t k = 0; at < in.size(); ++k) {
    std::size_t len = std::min(sizes[k % sizes.size()], in.size() - at);
    auto part = r.resample(std::span<const float>(in).subspan(at, len));
    out.insert(out.end(), part.begin(), part.end());
    at += len;
  }
  return out;
}

const std::vector<std::size_t> kBlockPattern = {1, 0, 480, 7, 1, 1, 441, 0, 960, 2, 3, 1024, 1};

TEST(Resampler, SplitBlocksGiveTheSamplesOfOneCall) {
  // Where the step is exact in binary the re-based position is exact too: the output is bit for bit equal.
  const auto in = noise(20000, 7);
  for (auto [from, to] : {std::pair{48000u, 16000u}, {16000u, 8000u}, {8000u, 16000u}, {8000u, 32000u},
                          {48000u, 32000u}}) {
    Resampler joined(from, to);
    Resampler split(from, to);
    auto a = joined.resample(in);
    auto b = resample_in_blocks(split, in, kBlockPattern);
    ASSERT_EQ(a.size(), b.size()) << from << " -> " << to;
    for (std::size_t j = 0; j < a.size(); ++j)
      ASSERT_TRUE(same_float_bits(a[j], b[j])) << from << " -> " << to << " output " << j;
    EXPECT_EQ(joined.position(), split.position());
  }
}

TEST(Resampler, SplitBlocksAgreeUpToThePositionRoundingForInexactSteps) {
  // 0.91875 or 1/6 is not exact in binary: re-basing the position to each block rounds differently from one
  // long accumulation, which can move an output by a float rounding step, never more.
  const auto in = noise(20000, 11);
  for (auto [from, to] : {std::pair{44100u, 48000u}, {8000u, 48000u}, {48000u, 44100u}, {44100u, 16000u}}) {
    Resampler joined(from, to);
    Resampler split(from, to);
    auto a = joined.resample(in);
    auto b = resample_in_blocks(split, in, kBlockPattern);
    // At the very end of the input an output that falls exactly on the last sample may come now in one run
    // and only with the next block in the other.
    ASSERT_LE(std::max(a.size(), b.size()) - std::min(a.size(), b.size()), 1u) << from << " -> " << to;
    for (std::size_t j = 0; j < std::min(a.size(), b.size()); ++j) ASSERT_NEAR(a[j], b[j], 1e-6) << from << " -> " << to << " output " << j;
  }
}

// A ramp read through a retune goes on without a seam: each output is the ramp at its read position, which
// advances by the old step up to the retune and by the new one after it; a rate far off the built one starts
// afresh, and the built rate copies again.
TEST(Resampler, ARetuneCarriesTheReadPositionOver) {
  Resampler r(48000, 16000);
  const auto first = r.resample(iota_block(0, 300));
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.back(), 297.0f);
  r.retune(48048.0);
  const auto second = r.resample(iota_block(300, 300));
  const double step = 48048.0 / 16000.0;
  ASSERT_GE(second.size(), 99u);
  for (std::size_t i = 0; i < second.size(); ++i) ASSERT_NEAR(second[i], 300.0 + double(i) * step, 1e-3) << i;

  Resampler copy(48000, 48000);
  EXPECT_EQ(copy.resample(iota_block(0, 4)), iota_block(0, 4));
  copy.retune(48480.0);  // 1 % fast: interpolated from the next block's first sample on
  const auto slowed = copy.resample(iota_block(4, 100));
  ASSERT_EQ(slowed.size(), 99u);
  for (std::size_t i = 0; i < slowed.size(); ++i) ASSERT_NEAR(slowed[i], 4.0 + double(i) * 1.01, 1e-3) << i;
  copy.retune(48000.0);
  EXPECT_EQ(copy.resample(iota_block(0, 4)), iota_block(0, 4));
  copy.retune(44100.0);  // another rate altogether
  EXPECT_EQ(copy.from_rate(), 44100u);
  EXPECT_EQ(copy.resample(iota_block(0, 441)), Resampler(44100, 48000).resample(iota_block(0, 441)));
}

}  // namespace
}  // namespace brunq::native
