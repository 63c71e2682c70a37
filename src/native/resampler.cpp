// Built with -ffp-contract=off: the interpolation must be a product and a sum rounded separately, never a
// fused multiply-add, so that every build gives the same samples.
#include "native/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brunq::native {

namespace {

std::int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::size_t saturate_to_size(double v) {
  if (!(v > 0.0)) return 0;  // negative or not a number
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

std::vector<float> Resampler::resample(std::span<const float> x) {
  if (from_rate_ == to_rate_) return {x.begin(), x.end()};
  if (from_rate_ == 0 || to_rate_ == 0) return {};

  const std::size_t n = x.size();
  const double step = static_cast<double>(from_rate_) / static_cast<double>(to_rate_);
  const double n_f = static_cast<double>(n);

  std::vector<float> out;
  std::size_t capacity = saturate_to_size(n_f / step);
  capacity = capacity > std::numeric_limits<std::size_t>::max() - 2 ? capacity : capacity + 2;
  out.reserve(capacity);

  const float* xs = x.data();
  double p = position_;

  // Outputs before the block's first sample interpolate from the previous block's last one (index -1; any
  // index below 0 stands for it).
  while (p < 0.0) {
    const double f = std::floor(p);
    const std::int64_t i = saturate_to_i64(f);
    if (!last_) break;
    float b;
    if (i + 1 < 0) {
      b = *last_;
    } else if (n > 0) {
      b = xs[0];
    } else {
      break;
    }
    const float a = *last_;
    const float t = static_cast<float>(p - f);
    const float diff = b - a;
    const float prod = diff * t;
    out.push_back(prod + a);
    p += step;
  }
  if (p < 0.0) {
    position_ = p - n_f;
    if (n > 0) last_ = xs[n - 1];
    return out;
  }

  // Inside the block: p >= 0, so truncation is floor, and output needs x[i] and x[i + 1] with i + 1 < n. The
  // arithmetic is the same as above, step for step.
  const double end = n_f - 1.0;
  std::size_t k = out.size();
  out.resize(std::max(capacity, k));
  float* o = out.data();
  while (p < end) {
    if (k == out.size()) {  // not reached while the position stays in its range; kept for safety
      out.resize(k + k / 2 + 16);
      o = out.data();
    }
    const std::int64_t i = static_cast<std::int64_t>(p);
    const double f = static_cast<double>(i);
    const float a = xs[i];
    const float b = xs[i + 1];
    const float t = static_cast<float>(p - f);
    const float diff = b - a;
    const float prod = diff * t;
    o[k++] = prod + a;
    p += step;
  }
  out.resize(k);

  position_ = p - n_f;
  if (n > 0) last_ = x[n - 1];
  return out;
}

}  // namespace brunq::native
