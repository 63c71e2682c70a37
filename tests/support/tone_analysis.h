// What a listener hears of a converted or recorded signal, measured on test tones: a sinusoid's level and phase
// fitted by least squares at a known frequency, what is left once it is taken out (THD+N), and plain levels.
// Levels are in dB relative to full scale (a sinusoid of amplitude 1 is 0 dB) unless named otherwise.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace brunq::test {

// `count` samples of amplitude * cos(2π · frequency · (i + offset) / rate + phase).
std::vector<float> make_tone(double frequency, double rate, std::size_t count, double amplitude = 0.5,
                             double phase = 0.0, double offset = 0.0);

// A sinusoid at a known frequency fitted to a stretch of signal (with a constant beside it):
// x[i] ≈ amplitude · cos(2π · frequency · i / rate + phase) + dc; `residual_rms` is what the fit leaves.
struct ToneFit {
  double amplitude = 0.0;
  double phase = 0.0;  // radians, at the stretch's first sample
  double dc = 0.0;
  double residual_rms = 0.0;
};
ToneFit fit_tone(std::span<const float> x, double frequency, double rate);

// THD+N of a tone at `frequency`: everything but the fitted tone (and the constant), relative to the tone, in dB
// (negative: -100 is 100 dB down).
double thd_n_db(std::span<const float> x, double frequency, double rate);

// The level of the component at `frequency` in dB of full scale (least-squares fit; a tone elsewhere leaks into
// it by well under -100 dB when the stretch holds many periods of both).
double tone_level_db(std::span<const float> x, double frequency, double rate);

// The level of a tone at `frequency` beside a louder one at `main_frequency`: the louder one is fitted and taken
// out first. In dB relative to the louder tone (dBc).
double tone_level_beside_dbc(std::span<const float> x, double frequency, double main_frequency, double rate);

// Root mean square level in dB of full scale of a sinusoid (0 dB for a sinusoid of amplitude 1); -400 for silence.
double rms_db(std::span<const float> x);

// The fitted amplitude in `window` samples long stretches stepped by `step`, in dB: max minus min (the envelope's
// peak-to-peak swing).
double envelope_swing_db(std::span<const float> x, double frequency, double rate, std::size_t window,
                         std::size_t step);

}  // namespace brunq::test
