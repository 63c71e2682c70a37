// The conversion rate a source's timeline hands on for its take, read from a device whose hand-overs come late by
// a jittery amount: every change of that rate is a change of pitch in the track, so it moves only slowly.
#include "recorder/source_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

namespace brunq::recorder {
namespace {

// Records the rate of every chunk given to the take, with the take's seconds at its start.
struct RateSink final : TimelineSink {
  void stream(const std::vector<float>&, double) override {}
  void stream_silence(double) override {}
  void take(const std::vector<float>& mono, double rate, std::optional<double>) override {
    rates.emplace_back(seconds, rate);
    seconds += static_cast<double>(mono.size()) / rate;
  }
  void take_silence(double s) override {
    seconds += s;
    ++pads;
  }
  std::vector<std::pair<double, double>> rates;  // (take seconds, rate)
  double seconds = 0;
  int pads = 0;
};

struct JitterCase {
  const char* name;
  double rate;    // what the device delivers, claiming 48000 Hz
  double jitter;  // each hand-over late by up to this
};
void PrintTo(const JitterCase& c, std::ostream* os) { *os << c.name; }

class TimelineRate : public testing::TestWithParam<JitterCase> {};

// A device in 20 ms chunks handed over every 40 ms, each hand-over late by a pseudo-random amount up to the
// jitter, for 180 s. The rate handed on ends within 0.02 % of the device's and moves only smoothly from the start
// to the end: a tone through it keeps its pitch (a ratio that steps by 1e-4 makes an 8 kHz tone jump by 0.8 Hz,
// sidebands far above the encoder's floor).
TEST_P(TimelineRate, TheConversionRateMovesSmoothlyWithJitteryStamps) {
  const JitterCase& c = GetParam();
  SourceTimeline timeline(native::AudioSource::Microphone);
  RateSink sink;
  const std::vector<float> samples(960, 0.1f);
  std::uint32_t lcg = 12345;
  long next = 0;
  for (long tick = 1; tick * 0.04 <= 180.0; ++tick) {
    lcg = lcg * 1664525u + 1013904223u;
    const double handed = tick * 0.04 + c.jitter * double(lcg >> 8) / double(1u << 24);
    std::vector<long> ready;
    for (; 960.0 * double(next + 1) / c.rate <= tick * 0.04; ++next) ready.push_back(next);
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const double stamp = handed - double(ready.size() - 1 - i) * 0.02;
      timeline.add(TimelineChunk{.mono = samples, .frames = 960, .claimed = 48000, .stamp = stamp, .taken = handed},
                   sink);
    }
    timeline.settle(handed, sink);
  }
  timeline.finish(180.04, sink);
  EXPECT_EQ(sink.pads, 0);
  ASSERT_FALSE(sink.rates.empty());
  EXPECT_NEAR(sink.rates.back().second / c.rate, 1.0, 2e-4);
  // Over any second of the take the rate keeps within 5e-4 of a straight line (a glide is a smooth change of
  // pitch; a step or a wobble is heard), and it changes by at most 0.15 % a second and 5e-5 from one hand-over to
  // the next. (A rate steered by each chunk's error steps by 1e-3 to 5e-3 here.)
  double wobble = 0, wobble_at = 0, glide = 0, step = 0;
  for (std::size_t i = 0, j = 0; i < sink.rates.size(); ++i) {
    if (i > 0) step = std::max(step, std::abs(sink.rates[i].second - sink.rates[i - 1].second) / 48000);
    while (sink.rates[i].first - sink.rates[j].first > 1.0) ++j;
    const auto [t0, r0] = sink.rates[j];
    const auto [t1, r1] = sink.rates[i];
    glide = std::max(glide, std::abs(r1 - r0) / 48000);
    for (std::size_t k = j; k <= i && t1 > t0; ++k) {
      const double line = r0 + (r1 - r0) * (sink.rates[k].first - t0) / (t1 - t0);
      const double off = std::abs(sink.rates[k].second - line) / 48000;
      if (off > wobble) {
        wobble = off;
        wobble_at = sink.rates[k].first;
      }
    }
  }
  EXPECT_LE(step, 5e-5);
  EXPECT_LE(wobble, 5e-4) << "at " << wobble_at << " s";
  EXPECT_LE(glide, 1.5e-3);
}

INSTANTIATE_TEST_SUITE_P(Devices, TimelineRate,
                         testing::Values(JitterCase{"fast_0_3_percent", 48144, 0.015},
                                         JitterCase{"slow_0_5_percent", 47760, 0.015},
                                         JitterCase{"nominal_busy", 48000, 0.1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brunq::recorder
