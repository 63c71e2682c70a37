// Built with -ffp-contract=off: the interpolation must be a product and a sum rounded separately, never a
// fused multiply-add, so that every build gives the same samples.
//
// The read position advances by repeated addition (p += step), and the samples depend on its exact rounding.
// That chain is serial, but it is regular: while p and p + step stay within one binade [2^e, 2^(e+1)), p is
// a multiple of that binade's ulp u, so p + step rounds to p + d with d the multiple of u nearest to step (the
// same d every time, unless step sits exactly halfway between two multiples, where ties to even would
// alternate). Then the j-th position of the run is p + j * d, with j * d and the sum both exact, and the
// outputs of a run are independent of each other: that loop vectorises and gives the same bits as the chain.
#include "native/resampler.h"

#include <algorithm>
#include <bit>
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

// One output between x[i] and x[i + 1] at fraction t.
inline float interpolate(float a, float b, float t) {
  const float diff = b - a;
  const float prod = diff * t;
  return prod + a;
}

// Outputs at p + j * d for j < count, inside the block (0 <= p + j * d and its index + 1 below 2^31).
// The counter is an int: the vectoriser converts 32-bit integers to double, not 64-bit unsigned ones.
void run(const float* __restrict xs, double p, double d, int count, float* __restrict o) {
  for (int j = 0; j < count; ++j) {
    const double pj = p + static_cast<double>(j) * d;
    const std::int32_t i = static_cast<std::int32_t>(pj);
    const float t = static_cast<float>(pj - static_cast<double>(i));
    o[j] = interpolate(xs[i], xs[i + 1], t);
  }
}

// The power of two just above p's binade: p in [top / 2, top), for a positive normal p.
double binade_top(double p) {
  const auto bits = std::bit_cast<std::uint64_t>(p);
  return std::bit_cast<double>((bits & 0x7ff0000000000000ULL) + 0x0010000000000000ULL);
}

// How many positions of the run from p with increment d may be taken as p + j * d: the largest count such
// that every position before it lies below `limit`. Returns the count; 0 when p is not below it.
std::size_t run_length(double p, double d, double limit) {
  if (!(p < limit)) return 0;
  std::size_t m = saturate_to_size(std::ceil((limit - p) / d));
  while (m > 0 && !(p + static_cast<double>(m - 1) * d < limit)) --m;
  while (p + static_cast<double>(m) * d < limit) ++m;
  return m;
}

// The outputs of one call, written into the resampler's buffer from index k on.
struct Output {
  std::vector<float>& buffer;
  std::size_t k = 0;

  void room(std::size_t more) {
    if (buffer.size() - k < more) buffer.resize(k + std::max(more, k / 2 + 16));
  }
  void push(float v) {
    room(1);
    buffer[k++] = v;
  }
};

// Outputs before the block's first sample interpolate from the previous block's last one (index -1; any
// index below 0 stands for it). Returns the position after them, still negative when the block ran out.
double before_block(Output& out, std::optional<float> last, std::span<const float> x, double p, double step) {
  while (p < 0.0) {
    const double f = std::floor(p);
    const std::int64_t i = saturate_to_i64(f);
    if (!last) break;
    float b;
    if (i + 1 < 0) {
      b = *last;
    } else if (!x.empty()) {
      b = x[0];
    } else {
      break;
    }
    out.push(interpolate(*last, b, static_cast<float>(p - f)));
    p += step;
  }
  return p;
}

// Inside the block: p >= 0, so truncation is floor, and output needs x[i] and x[i + 1] with i + 1 < n.
// Runs go through run(); the steps that cross into the next binade, and binades where step is a tie, go one
// at a time. Returns the position after the block's outputs.
double inside_block(Output& out, const float* xs, double n_f, double p, double step) {
  const double end = n_f - 1.0;
  const bool indexable = end < 2147483647.0;
  const auto take_run = [&](double d, double limit) {
    const std::size_t m = std::min<std::size_t>(run_length(p, d, limit), std::numeric_limits<int>::max());
    if (m == 0) return false;
    out.room(m);
    run(xs, p, d, static_cast<int>(m), out.buffer.data() + out.k);
    out.k += m;
    p = (p + static_cast<double>(m - 1) * d) + step;  // the last position of the run, then one rounded step
    return true;
  };
  if (indexable && end > 0.0) {
    // When p and step are multiples of the ulp of end's binade, no addition in the block rounds: one run
    // takes the whole block.
    const double ulp = binade_top(end) * 0x1p-53;
    if (std::fmod(step, ulp) == 0.0 && std::fmod(p, ulp) == 0.0) take_run(step, end);
  }
  while (p < end) {
    if (indexable && p >= std::numeric_limits<double>::min()) {
      const double hi = binade_top(p);
      const double half_ulp = hi * 0x1p-54;
      const double d = (p + step) - p;
      const double excess = step - d;
      // Every position of the run keeps p + step below hi, with two steps to spare for the rounding of the
      // limit itself.
      if (p + step < hi && d >= step * 0.5 && excess != half_ulp && excess != -half_ulp &&
          take_run(d, std::min(end, hi - 2.0 * step)))
        continue;
    }
    const std::int64_t i = static_cast<std::int64_t>(p);
    const double f = static_cast<double>(i);
    out.push(interpolate(xs[i], xs[i + 1], static_cast<float>(p - f)));
    p += step;
  }
  return p;
}

}  // namespace

std::vector<float> Resampler::resample(std::span<const float> x) {
  const auto out = resample_view(x);
  return {out.begin(), out.end()};
}

void Resampler::retune(double from_rate) {
  if (!(from_rate > 0.0) || to_rate_ == 0) return;
  const double step = from_rate / static_cast<double>(to_rate_);
  if (step == step_) return;
  const bool was_copying = copying();
  // Another rate altogether (a device that now claims another rate) starts afresh, as a new resampler would.
  const bool other_rate = from_rate_ == 0 || std::abs(from_rate / static_cast<double>(from_rate_) - 1.0) > kRetuneRange;
  if (other_rate) from_rate_ = static_cast<std::uint32_t>(std::min(std::round(from_rate), 4294967295.0));
  step_ = step;
  // A copy carries no state: the interpolation that follows one starts at its block's first sample, and a
  // copy that follows an interpolation leaves the read position behind.
  if (other_rate || was_copying || copying()) {
    position_ = 0.0;
    last_.reset();
  }
}

std::span<const float> Resampler::resample_view(std::span<const float> x) {
  if (copying()) return x;
  if (from_rate_ == 0 || to_rate_ == 0 || !(step_ > 0.0)) return {};

  const std::size_t n = x.size();
  const double step = step_;
  const double n_f = static_cast<double>(n);

  std::size_t capacity = saturate_to_size(n_f / step);
  capacity = capacity > std::numeric_limits<std::size_t>::max() - 2 ? capacity : capacity + 2;
  if (buffer_.size() < capacity) buffer_.resize(capacity);
  Output out{buffer_};

  double p = before_block(out, last_, x, position_, step);
  if (p >= 0.0) p = inside_block(out, x.data(), n_f, p, step);

  position_ = p - n_f;
  if (n > 0) last_ = x[n - 1];
  return {buffer_.data(), out.k};
}

}  // namespace brunq::native
