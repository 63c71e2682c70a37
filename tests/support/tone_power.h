// The spectrum of a stretch of audio around test tones whose frequency is known only roughly (a device whose
// rate is measured, a conversion that follows it): a tone's level, what else the stretch holds beside it (THD+N,
// the largest other component, the power in a band). Each works on a window of `samples` at `rate`, in units of
// full scale (1.0), through a 4-term Blackman-Harris window (side lobes below -92 dB), so that a component 90 dB
// under the tone is still seen. tone_analysis.h fits tones of an exactly known frequency.
#pragma once

#include <cstddef>
#include <vector>

namespace brunq::test {

// The power spectrum of the window: one-sided, in full-scale mean-square units per bin, so that a tone of
// amplitude A sums to A²/2 over its bins. The window's length is the largest power of two in `samples`.
class Spectrum {
 public:
  Spectrum(const std::vector<double>& samples, double rate);
  double bin_hz() const { return rate_ / double(size_); }
  // The power of the strongest component within `search` Hz of `hz` (the bins around its peak).
  double tone_power(double hz, double search = 50.0) const;
  // The tone's level in dB against a tone of amplitude `amplitude`.
  double tone_db(double hz, double amplitude, double search = 50.0) const;
  // Everything from `low` to `high` Hz but the tones at `except` (and their bins), against the tone at `hz`, in
  // dB: THD+N when the band is the audio band and `except` names only that tone.
  double others_db(double hz, double low, double high, const std::vector<double>& except) const;
  // The strongest single component from `low` to `high` Hz outside the tones at `except`, against the tone at
  // `hz`, in dB (an image, an alias, a harmonic).
  double largest_other_db(double hz, double low, double high, const std::vector<double>& except) const;
  // The power from `low` to `high` Hz outside the tones at `except`, in dB against a tone of amplitude
  // `amplitude`.
  double band_db(double low, double high, const std::vector<double>& except, double amplitude) const;

 private:
  std::size_t peak_near(double hz, double search) const;
  bool excluded(std::size_t bin, const std::vector<double>& except) const;

  double rate_;
  std::size_t size_;
  std::vector<double> power_;
};

// 16-bit samples as full-scale values.
std::vector<double> full_scale(const std::vector<short>& samples, std::size_t from, std::size_t count);

}  // namespace brunq::test
