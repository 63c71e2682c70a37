/*
 * Checks the conversion of integer and float samples to 32-bit float, and which sample formats are
 * accepted. Single samples are compared with exact expected values first; the buffer tests then
 * rely on that conversion, or on the input itself, as their reference. The last test goes through
 * the formats by name and checks the error text for a rejected one. The tests share no state, so
 * their order does not matter.
 */
#include "native/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace brunq::native {
namespace {

// Compares bytes because == would fail a NaN against itself and would let -0.0 pass for 0.0.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SampleFormat, I16DividesBy32767WithoutClipping) {
  struct Case {
    std::int16_t in;
    float out;
  };
  // 16384 tells the divisors apart: over 32767 it lands just above 0.5, while 32768 would give
  // exactly 0.5.
  for (auto c : {Case{0, 0.0f}, Case{32767, 1.0f}, Case{-32767, -1.0f}, Case{-32768, -32768.0f / 32767.0f},
                 Case{16384, 16384.0f / 32767.0f}, Case{1, 1.0f / 32767.0f}}) {
    EXPECT_TRUE(same_bits(sample_to_f32(c.in), c.out)) << c.in;
  }
  // The most negative sample lands beyond -1.0; it is not clipped.
  EXPECT_NEAR(sample_to_f32(std::int16_t{-32768}), -1.0000305f, 1e-7);
  EXPECT_LT(sample_to_f32(std::int16_t{-32768}), -1.0f);
}

TEST(SampleFormat, I32ScalesBy2ToTheMinus31) {
  EXPECT_EQ(sample_to_f32(std::numeric_limits<std::int32_t>::min()), -1.0f);
  // 2147483647 rounds to 2^31 as a float first, so it gives exactly 1.0.
  EXPECT_EQ(sample_to_f32(std::numeric_limits<std::int32_t>::max()), 1.0f);
  EXPECT_EQ(sample_to_f32(std::int32_t{0}), 0.0f);
  // 2^-31 is a power of two, so a float holds it exactly and equality needs no tolerance.
  EXPECT_EQ(sample_to_f32(std::int32_t{1}), std::ldexp(1.0f, -31));
  EXPECT_EQ(sample_to_f32(std::int32_t{1 << 30}), 0.5f);
}

TEST(SampleFormat, F32IsCopiedUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Values beyond ±1.0 show that floats are not clipped, and 1e-30 that tiny ones are not flushed
  // to zero.
  std::vector<float> in{1.0f, -1.0f, 1.5f, -2.0f, nan, inf, -0.0f, 1e-30f};
  auto out = samples_to_f32(std::span<const float>(in));
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_TRUE(same_bits(out[i], in[i])) << i;
}

TEST(SampleFormat, BuffersKeepTheirOrder) {
  std::vector<std::int16_t> i16{-32768, 0, 32767, 100};
  auto a = samples_to_f32(std::span<const std::int16_t>(i16));
  ASSERT_EQ(a.size(), 4u);
  for (std::size_t i = 0; i < i16.size(); ++i) EXPECT_EQ(a[i], sample_to_f32(i16[i]));

  std::vector<std::int32_t> i32{std::numeric_limits<std::int32_t>::min(), 0, 1 << 30};
  // Whole vectors can be compared with == here, since each expected value is exact and none is
  // NaN.
  EXPECT_EQ(samples_to_f32(std::span<const std::int32_t>(i32)), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
  EXPECT_TRUE(samples_to_f32(std::span<const std::int16_t>()).empty());
}

TEST(SampleFormat, OnlyF32I16AndI32AreAccepted) {
  struct Case {
    SampleFormat f;
    const char* name;
    bool accepted;
  };
  for (auto c : {Case{SampleFormat::I8, "I8", false}, Case{SampleFormat::I16, "I16", true},
                 Case{SampleFormat::I24, "I24", false}, Case{SampleFormat::I32, "I32", true},
                 Case{SampleFormat::I64, "I64", false}, Case{SampleFormat::U8, "U8", false},
                 Case{SampleFormat::U16, "U16", false}, Case{SampleFormat::U32, "U32", false},
                 Case{SampleFormat::U64, "U64", false}, Case{SampleFormat::F32, "F32", true},
                 Case{SampleFormat::F64, "F64", false}}) {
    EXPECT_EQ(sample_format_name(c.f), c.name);
    EXPECT_EQ(is_accepted_sample_format(c.f), c.accepted) << c.name;
  }
  EXPECT_EQ(fmt_native_error(unsupported_sample_format(SampleFormat::U8)), "audio: unsupported sample format U8");
}

}  // namespace
}  // namespace brunq::native
