// Built with -ffp-contract=off: the interpolation must be a product and a sum rounded separately, never a
// fused multiply-add, so that every build gives the same samples.
#include "native/resampler.h"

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

  // Index k < 0 stands for the previous block's last sample; k >= n is not there yet.
  auto at = [&](std::int64_t k) -> std::optional<float> {
    if (k < 0) return last_;
    if (static_cast<std::uint64_t>(k) < n) return x[static_cast<std::size_t>(k)];
    return std::nullopt;
  };

  double p = position_;
  for (;;) {
    const double f = std::floor(p);
    const std::int64_t i = saturate_to_i64(f);
    const std::optional<float> a = at(i);
    const std::optional<float> b =
        i == std::numeric_limits<std::int64_t>::max() ? std::nullopt : at(i + 1);
    if (!a || !b) break;
    const float t = static_cast<float>(p - f);
    const float diff = *b - *a;
    const float prod = diff * t;
    out.push_back(prod + *a);
    p += step;
  }

  position_ = p - n_f;
  if (n > 0) last_ = x[n - 1];
  return out;
}

}  // namespace brunq::native
