// Streaming rate conversion of one mono 32-bit float signal, block by block, through libsoxr's variable-rate
// high-quality converter: band-limited (no aliases on the way down, no images on the way up) and able to follow
// a ratio that moves (a device's measured rate, a steering around it) without a seam.
//
// Output sample k stands for input time k · ratio from the first block on: the converter's delay is taken out
// when it starts, so a click keeps its time. The converter holds back a few milliseconds of output; `flush` gives
// it out at the end of a stream, or before a gap that goes in as silence.
//
// A resampler built at equal rates copies while the ratio is exactly 1. The first retune away from 1 starts the
// converter on the input's recent history, so the conversion continues the copy without a jump in time; it fades
// in over 20 ms at a ratio of 1, then glides to the ratio wanted, and converts from then on (also at a ratio of 1
// again). A resampler built at different rates always converts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct soxr;

namespace brunq::native {

class Resampler {
 public:
  static constexpr double kRetuneRange = 0.02;

  // Both rates are positive; a rate of 0 gives no output.
  Resampler(std::uint32_t from_rate, std::uint32_t to_rate);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  // Converts from `from_rate` (positive; need not be whole: a device's measured rate) from the next block on.
  // Within kRetuneRange of the rate it was built for the ratio glides to the new one over a few milliseconds of
  // output, without a seam; further off (a device that now claims another rate) the converter gives out what it
  // holds with the next block and starts afresh from the nearest whole rate, as a new resampler would.
  void retune(double from_rate);

  // The output for the next block of input.
  std::vector<float> resample(std::span<const float> input);

  // The same samples, written into a buffer the resampler keeps and reuses, so that a steady stream of
  // blocks allocates nothing. The view is valid until the next call; while copying it is the input itself.
  std::span<const float> resample_view(std::span<const float> input);

  // Everything the converter still holds of the input given so far, up to the output time that input is worth,
  // so that nothing is lost and the output keeps the input's time. The converter then starts afresh as after
  // silence. Empty while copying. The view is valid until the next call.
  std::span<const float> flush();

  // The input time of the next output sample, in input samples from the next block's first sample: minus the
  // time the converter holds back (0 while copying).
  double position() const;
  bool converting() const { return converting_; }
  std::uint32_t from_rate() const { return from_rate_; }
  std::uint32_t to_rate() const { return to_rate_; }

 private:
  struct Deleter {
    void operator()(soxr* s) const;
  };

  void start(std::size_t k);
  void process(std::span<const float> input, std::size_t& k);
  void drain(std::size_t& k);
  void keep_history(std::span<const float> input);
  void fade(std::size_t k, std::size_t count);
  void room(std::size_t k, std::size_t more);

  std::unique_ptr<soxr, Deleter> soxr_;
  std::uint32_t from_rate_;
  std::uint32_t to_rate_;
  double ratio_;              // input samples per output sample
  bool converting_ = false;
  bool fresh_ = true;         // the converter must be started before its next input
  double delay_ = 0.0;        // the converter's own lag, in output samples
  std::size_t priming_ = 0;   // outputs of the history still to be computed and dropped
  double owed_ = 0.0;         // output the input given since the start is worth
  std::uint64_t produced_ = 0;  // output given since the start
  bool fading_ = false;        // the first outputs after a copy still fade in from it
  std::size_t faded_ = 0;       // outputs of the fade done
  std::vector<float> fade_input_;  // the input since the copy ended, for the fade
  std::vector<float> history_;  // the last input samples, oldest first, for a start
  std::vector<float> carry_;    // what a converter that was replaced still held, given out first
  std::vector<float> buffer_;
};

}  // namespace brunq::native
