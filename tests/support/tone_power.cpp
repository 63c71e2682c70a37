/*
 * Measures test tones in a power spectrum that is computed once for a stretch of audio. The
 * constructor windows the samples, transforms them and keeps the one-sided power of each bin; the
 * queries then only search, sum or compare these bins. A tone is taken to be the strongest bin
 * near the asked frequency together with its neighbours, and the same span is left out when the
 * rest of a band is measured.
 */
#include "support/tone_power.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace brunq::test {
namespace {

// Bins either side of a tone's peak that hold its power through the window's main lobe and a little spread.
constexpr std::size_t kToneBins = 8;

// In-place, unscaled radix-2 transform: the first loop puts the elements in bit-reversed order,
// the second merges blocks of 2, 4, 8 and so on. The length must be a power of two, which the
// constructor sees to.
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / double(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// Takes a ratio of powers, hence 10 and not 20; the floor turns a ratio of zero into -300 dB
// instead of minus infinity.
double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

}  // namespace

// Samples past the largest power of two are ignored: 48000 samples at a rate of 48000 give size_
// 32768 and bins about 1.46 Hz wide.
Spectrum::Spectrum(const std::vector<double>& samples, double rate) : rate_(rate), size_(1) {
  while (size_ * 2 <= samples.size()) size_ *= 2;
  std::vector<std::complex<double>> a(size_);
  double window_power = 0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    const double x = 2.0 * std::numbers::pi * double(i) / double(size_);
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    a[i] = samples[i] * w;
    window_power += w * w;
  }
  fft(a);
  // Parseval: the mean square of the windowed signal, spread over the one-sided bins.
  power_.resize(size_ / 2 + 1);
  for (std::size_t k = 0; k < power_.size(); ++k) {
    // Inner bins also stand for their mirror image at negative frequencies and count twice; the
    // first and last have none.
    const double scale = (k == 0 || k == size_ / 2) ? 1.0 : 2.0;
    power_[k] = scale * std::norm(a[k]) / (double(size_) * window_power);
  }
}

std::size_t Spectrum::peak_near(double hz, double search) const {
  const auto lo = std::size_t(std::max(0.0, (hz - search) / bin_hz()));
  const auto hi = std::min(power_.size() - 1, std::size_t((hz + search) / bin_hz()) + 1);
  std::size_t best = lo;
  for (std::size_t k = lo; k <= hi; ++k)
    if (power_[k] > power_[best]) best = k;
  return best;
}

double Spectrum::tone_power(double hz, double search) const {
  const std::size_t peak = peak_near(hz, search);
  double sum = 0.0;
  // Up to 17 bins, cut at the spectrum's ends; the comparison comes before the subtraction because
  // an unsigned index would wrap below zero.
  for (std::size_t k = peak > kToneBins ? peak - kToneBins : 0; k <= std::min(power_.size() - 1, peak + kToneBins); ++k)
    sum += power_[k];
  return sum;
}

double Spectrum::tone_db(double hz, double amplitude, double search) const {
  return db(tone_power(hz, search) / (amplitude * amplitude / 2));
}

bool Spectrum::excluded(std::size_t bin, const std::vector<double>& except) const {
  for (double hz : except) {
    const std::size_t peak = peak_near(hz, 50.0);
    if (bin + kToneBins >= peak && bin <= peak + kToneBins) return true;
  }
  return false;
}

double Spectrum::others_db(double hz, double low, double high, const std::vector<double>& except) const {
  double sum = 0.0;
  for (auto k = std::size_t(low / bin_hz()); k < power_.size() && double(k) * bin_hz() <= high; ++k)
    if (!excluded(k, except)) sum += power_[k];
  return db(sum / tone_power(hz));
}

double Spectrum::largest_other_db(double hz, double low, double high, const std::vector<double>& except) const {
  double largest = 0.0;
  for (auto k = std::size_t(low / bin_hz()); k < power_.size() && double(k) * bin_hz() <= high; ++k) {
    if (excluded(k, except)) continue;
    double local = 0.0;
    // The window spreads one component over several bins, so nine are summed around each candidate
    // rather than comparing single bins.
    for (std::size_t j = k > 4 ? k - 4 : 0; j <= std::min(power_.size() - 1, k + 4); ++j) local += power_[j];
    largest = std::max(largest, local);
  }
  return db(largest / tone_power(hz));
}

double Spectrum::band_db(double low, double high, const std::vector<double>& except, double amplitude) const {
  double sum = 0.0;
  for (auto k = std::size_t(low / bin_hz()); k < power_.size() && double(k) * bin_hz() <= high; ++k)
    if (!excluded(k, except)) sum += power_[k];
  return db(sum / (amplitude * amplitude / 2));
}

// Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; a `from` past the end gives an empty
// result.
std::vector<double> full_scale(const std::vector<short>& samples, std::size_t from, std::size_t count) {
  std::vector<double> out;
  for (std::size_t i = from; i < std::min(samples.size(), from + count); ++i) out.push_back(samples[i] / 32768.0);
  return out;
}

}  // namespace brunq::test
