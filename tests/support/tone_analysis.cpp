/*
 * Builds sinusoids and measures samples against them. The tone measurements go through fit(),
 * which finds the sinusoid plus constant at a known frequency that leaves the least squared error,
 * and then turn its amplitude or residual into decibels. Absolute levels take a sinusoid of
 * amplitude 1 as 0 dB.
 */
#include "support/tone_analysis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace brunq::test {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The floor of -400 keeps a ratio of zero from becoming minus infinity; db(0.5) is about -6.02.
double db(double ratio) { return ratio > 0.0 ? 20.0 * std::log10(ratio) : -400.0; }

// Solves the 3×3 system a · v = b by Gaussian elimination with partial pivoting.
void solve3(double a[3][3], double b[3], double v[3]) {
  for (int c = 0; c < 3; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
    // Whole rows trade places, and b must follow or its values would belong to other equations.
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (int r = c + 1; r < 3; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 3; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (int c = 2; c >= 0; --c) {
    double s = b[c];
    for (int k = c + 1; k < 3; ++k) s -= a[c][k] * v[k];
    v[c] = s / a[c][c];
  }
}

// Least-squares coefficients of cos, sin and 1 at the frequency, and the residual after them into `residual`
// when it is given.
ToneFit fit(std::span<const float> x, double frequency, double rate, std::vector<double>* residual) {
  ToneFit out;
  if (x.empty()) return out;
  const double w = kTwoPi * frequency / rate;
  // Normal equations: g sums the products of the basis functions, b their products with the
  // samples. At 0 Hz sin is zero throughout and the system has no unique solution.
  double g[3][3]{};
  double b[3]{};
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double basis[3] = {std::cos(w * static_cast<double>(i)), std::sin(w * static_cast<double>(i)), 1.0};
    for (int r = 0; r < 3; ++r) {
      b[r] += basis[r] * x[i];
      for (int c = 0; c < 3; ++c) g[r][c] += basis[r] * basis[c];
    }
  }
  double v[3]{};
  solve3(g, b, v);
  // x ≈ v0 cos + v1 sin = A cos(w i + φ) with A cos φ = v0, -A sin φ = v1.
  out.amplitude = std::hypot(v[0], v[1]);
  out.phase = std::atan2(-v[1], v[0]);
  out.dc = v[2];
  double sum = 0.0;
  if (residual) residual->resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double e = x[i] - (v[0] * std::cos(w * static_cast<double>(i)) + v[1] * std::sin(w * static_cast<double>(i)) + v[2]);
    if (residual) (*residual)[i] = e;
    sum += e * e;
  }
  out.residual_rms = std::sqrt(sum / static_cast<double>(x.size()));
  return out;
}

}  // namespace

std::vector<float> make_tone(double frequency, double rate, std::size_t count, double amplitude, double phase,
                             double offset) {
  std::vector<float> v(count);
  const double w = kTwoPi * frequency / rate;
  for (std::size_t i = 0; i < count; ++i)
    v[i] = static_cast<float>(amplitude * std::cos(w * (static_cast<double>(i) + offset) + phase));
  return v;
}

ToneFit fit_tone(std::span<const float> x, double frequency, double rate) { return fit(x, frequency, rate, nullptr); }

// The residual is what the tone and the constant leave over, so a DC offset does not count as
// noise. Amplitude 1 with a residual RMS of 0.000707 gives about -60 dB.
double thd_n_db(std::span<const float> x, double frequency, double rate) {
  const ToneFit f = fit(x, frequency, rate, nullptr);
  // The tone's RMS is its amplitude over √2.
  return db(f.residual_rms / (f.amplitude / std::numbers::sqrt2));
}

double tone_level_db(std::span<const float> x, double frequency, double rate) {
  return db(fit(x, frequency, rate, nullptr).amplitude);
}

// Taking the main tone out first keeps a strong one from leaking into the fit of a weak neighbour
// over a finite block.
double tone_level_beside_dbc(std::span<const float> x, double frequency, double main_frequency, double rate) {
  std::vector<double> rest;
  const ToneFit main = fit(x, main_frequency, rate, &rest);
  std::vector<float> rest_f(rest.begin(), rest.end());
  return db(fit(rest_f, frequency, rate, nullptr).amplitude / main.amplitude);
}

double rms_db(std::span<const float> x) {
  if (x.empty()) return -400.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  // A sinusoid of amplitude 1 has an RMS of 1/√2: that is 0 dB here.
  return db(std::sqrt(sum / static_cast<double>(x.size())) * std::numbers::sqrt2);
}

// Windows start `step` samples apart, which must be above zero for the loop to advance; a tail
// shorter than `window` is left out. Amplitudes from 0.5 to 1.0 give about 6.02 dB.
double envelope_swing_db(std::span<const float> x, double frequency, double rate, std::size_t window,
                         std::size_t step) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -lo;
  for (std::size_t at = 0; at + window <= x.size(); at += step) {
    const double a = fit(x.subspan(at, window), frequency, rate, nullptr).amplitude;
    lo = std::min(lo, a);
    hi = std::max(hi, a);
  }
  // Also taken when no window fits into x, since hi is then still minus infinity.
  if (!(hi > 0.0) || !(lo > 0.0)) return 400.0;
  return db(hi / lo);
}

}  // namespace brunq::test
