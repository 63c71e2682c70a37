// Streaming rate conversion of one mono 32-bit float signal by linear interpolation, block by block.
//
// The read position and the last sample of the previous block carry over to the next call, so splitting the
// input into blocks gives the samples of one call over the joined input (up to the rounding of the
// re-based position when the rate ratio is not exact in binary). There is no low-pass filter: downsampling
// aliases, which the live transcription accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brunq::native {

class Resampler {
 public:
  static constexpr double kRetuneRange = 0.02;

  // Both rates are positive.
  Resampler(std::uint32_t from_rate, std::uint32_t to_rate)
      : from_rate_(from_rate), to_rate_(to_rate), step_(to_rate == 0 ? 0.0 : double(from_rate) / double(to_rate)) {}

  // Converts from `from_rate` (positive; need not be whole: a device's measured rate) from the next block on.
  // Within kRetuneRange of the rate it was built for it carries the read position and the last sample over, so
  // that the signal goes on without a seam, and back at that rate it copies again; further off it starts afresh
  // from the nearest whole rate, as a new resampler would.
  void retune(double from_rate);

  // The output for the next block of input. Equal rates give a copy and leave the state untouched. A rate of
  // 0 gives nothing.
  std::vector<float> resample(std::span<const float> input);

  // The same samples, written into a buffer the resampler keeps and reuses, so that a steady stream of
  // blocks allocates nothing. The view is valid until the next call; with equal rates it is the input itself.
  std::span<const float> resample_view(std::span<const float> input);

  // The last sample of the most recent non-empty block (it stands for index -1 of the next block).
  std::optional<float> last() const { return last_; }
  // Read position of the next output sample, in input samples from the next block's first sample.
  double position() const { return position_; }
  std::uint32_t from_rate() const { return from_rate_; }
  std::uint32_t to_rate() const { return to_rate_; }

 private:
  bool copying() const { return from_rate_ == to_rate_ && step_ == 1.0; }

  std::optional<float> last_;
  double position_ = 0.0;
  std::uint32_t from_rate_;
  std::uint32_t to_rate_;
  double step_;  // input samples per output sample
  std::vector<float> buffer_;
};

}  // namespace brunq::native
