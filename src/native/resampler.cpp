#include "native/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

namespace brunq::native {

namespace {

// Input the converter is started on: the recent history of a copy, or silence. Longer than the filter's reach,
// so that the signal's cut-off start never rings into the output that is kept.
constexpr std::size_t kHistory = 1024;
constexpr std::size_t kHistoryChoice = 64;
// A retune glides to its ratio over this share of a second of output.
constexpr std::uint32_t kSlewPerSecond = 100;
// The switch from a copy to the conversion fades from one to the other over this many samples, at a ratio of 1
// until the fade ends: the converter's phase drifts from the copy's toward the top of the band (its filter is not
// linear in phase), and a cut from one to the other would click there.
constexpr std::size_t kFade = 960;
// Blocks of silence fed to draw out the converter's last samples.
constexpr std::size_t kDrainBlock = 256;

// soxr_process takes a null input as the end of the stream: an empty block points here instead.
constexpr float kNoInput = 0.0f;

double ratio_of(double from_rate, std::uint32_t to_rate) { return to_rate == 0 ? 0.0 : from_rate / to_rate; }

std::uint32_t whole_rate(double rate) {
  return static_cast<std::uint32_t>(std::clamp(std::round(rate), 1.0, 4294967295.0));
}

soxr* make_converter(double largest) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr* s = soxr_create(largest, 1.0, 1, &error, &io, &quality, &runtime);
  if (error || !s) {
    if (s) soxr_delete(s);
    throw std::runtime_error(std::string("the rate converter could not be made: ") + soxr_strerror(error));
  }
  return s;
}

// How many output samples the variable-rate converter's output lags its input at low frequencies. It depends on
// how the library builds the converter for its largest ratio (about 1.6 when that is above 1, about -0.2 below),
// not on any documented figure, so it is measured on a scratch converter of the same build: the phase of a tone
// with a period of 48 output samples.
double converter_delay(double largest, double ratio) {
  const std::unique_ptr<soxr, void (*)(soxr*)> s(make_converter(largest), soxr_delete);
  soxr_set_io_ratio(s.get(), ratio, 0);
  constexpr double kPeriod = 48.0;
  constexpr std::size_t kOutputs = 4096;
  const double w_out = 2.0 * std::numbers::pi / kPeriod;
  const double w_in = w_out / ratio;
  std::vector<float> in(static_cast<std::size_t>(static_cast<double>(kOutputs) * ratio) + 1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::cos(w_in * static_cast<double>(i)));
  std::vector<float> out(kOutputs);
  std::size_t done = 0;
  std::size_t used = 0;
  while (done < out.size() && used < in.size()) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    soxr_process(s.get(), in.data() + used, in.size() - used, &idone, out.data() + done, out.size() - done, &odone);
    used += idone;
    done += odone;
    if (idone == 0 && odone == 0) break;
  }
  // Over whole periods well after the start: y[k] = cos(w_out (k - delay)).
  double c = 0.0;
  double sn = 0.0;
  for (std::size_t k = kOutputs / 4; k < kOutputs / 4 + 48 * 48 && k < done; ++k) {
    c += out[k] * std::cos(w_out * static_cast<double>(k));
    sn += out[k] * std::sin(w_out * static_cast<double>(k));
  }
  return std::atan2(sn, c) / w_out;
}

}  // namespace

void Resampler::Deleter::operator()(soxr* s) const { soxr_delete(s); }

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate)
    : from_rate_(from_rate),
      to_rate_(to_rate),
      ratio_(ratio_of(from_rate, to_rate)),
      converting_(from_rate != to_rate) {}

Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

double Resampler::position() const {
  if (!converting_) return 0.0;
  return (static_cast<double>(produced_) - owed_) * ratio_;
}

void Resampler::retune(double from_rate) {
  if (!(from_rate > 0.0) || to_rate_ == 0 || !std::isfinite(from_rate)) return;
  const double ratio = ratio_of(from_rate, to_rate_);
  if (ratio == ratio_) return;
  const bool other_rate = from_rate_ == 0 || std::abs(from_rate / from_rate_ - 1.0) > kRetuneRange;
  if (other_rate) {
    // What the old converter holds goes out first; the new rate starts as a new resampler would.
    const std::span<const float> tail = flush();
    carry_.insert(carry_.end(), tail.begin(), tail.end());
    soxr_.reset();
    from_rate_ = whole_rate(from_rate);
    ratio_ = ratio;
    converting_ = from_rate_ != to_rate_ || ratio != 1.0;
    fresh_ = true;
    history_.clear();
    return;
  }
  ratio_ = ratio;
  if (!converting_) {
    // The copy so far goes on as a conversion started on its history, faded in at a ratio of 1.
    converting_ = true;
    fresh_ = true;
    fading_ = true;
    faded_ = 0;
    fade_input_.clear();
    fade_input_.reserve(kFade);
    return;
  }
  if (soxr_ && priming_ == 0 && !fresh_ && !fading_)
    soxr_set_io_ratio(soxr_.get(), ratio_, std::max<std::size_t>(1, to_rate_ / kSlewPerSecond));
}

// Starts the converter on the history (silence before it where it is short) at the ratio wanted, and drops the
// outputs that stand for the history and the converter's delay: the next output then stands for the first input
// sample after the history. The history's length is picked among a few so that those outputs come to a whole
// number most nearly.
void Resampler::start(std::size_t k) {
  const double ratio = fading_ ? 1.0 : ratio_;
  if (!soxr_) {
    // A variable-rate converter is built for the largest ratio it will be given.
    const double largest = ratio_of(from_rate_, to_rate_) * (1.0 + 2.0 * kRetuneRange);
    soxr_.reset(make_converter(largest));
    delay_ = converter_delay(largest, ratio);
  } else {
    soxr_clear(soxr_.get());
  }
  std::size_t length = kHistory;
  double best = 1.0;
  for (std::size_t h = kHistory; h < kHistory + kHistoryChoice; ++h) {
    const double outputs = static_cast<double>(h) / ratio + delay_;
    const double miss = std::abs(outputs - std::round(outputs));
    if (miss < best) {
      best = miss;
      length = h;
    }
  }
  priming_ = static_cast<std::size_t>(std::round(static_cast<double>(length) / ratio + delay_));
  soxr_set_io_ratio(soxr_.get(), ratio, 0);
  owed_ = 0.0;
  produced_ = 0;
  fresh_ = false;
  // A short history has silence before it.
  if (history_.size() < length) history_.insert(history_.begin(), length - history_.size(), 0.0f);
  process(std::span<const float>(history_).last(length), k);
  history_.clear();
}

void Resampler::room(std::size_t k, std::size_t more) {
  if (buffer_.size() < k + more) buffer_.resize(k + std::max(more, buffer_.size() / 2));
}

// Feeds the input and appends what comes out at buffer_[k…], dropping the start's outputs.
void Resampler::process(std::span<const float> input, std::size_t& k) {
  const float* in = input.empty() ? &kNoInput : input.data();
  std::size_t used = 0;
  for (;;) {
    room(k, static_cast<std::size_t>(static_cast<double>(input.size() - used) / ratio_) + 512);
    const std::size_t space = buffer_.size() - k;
    const std::size_t olen = priming_ > 0 ? std::min(priming_, space) : space;
    std::size_t idone = 0;
    std::size_t odone = 0;
    if (soxr_error_t error =
            soxr_process(soxr_.get(), in + used, input.size() - used, &idone, buffer_.data() + k, olen, &odone))
      throw std::runtime_error(std::string("the rate converter failed: ") + error);
    used += idone;
    if (priming_ > 0) {
      priming_ -= odone;
    } else {
      if (fading_) fade(k, odone);
      k += odone;
      produced_ += odone;
    }
    const bool more_output = odone == olen && olen > 0;
    if (used >= input.size() && !more_output) break;
    if (idone == 0 && odone == 0) break;
  }
}

// Mixes the converter's first outputs after a copy with the copied input they stand for, from all copy to all
// conversion; then the ratio glides to the one wanted.
void Resampler::fade(std::size_t k, std::size_t count) {
  for (std::size_t j = 0; j < count && faded_ < kFade; ++j, ++faded_) {
    const float a = (static_cast<float>(faded_) + 0.5f) / static_cast<float>(kFade);
    const float copy = faded_ < fade_input_.size() ? fade_input_[faded_] : 0.0f;
    buffer_[k + j] = a * buffer_[k + j] + (1.0f - a) * copy;
  }
  if (faded_ < kFade) return;
  fading_ = false;
  fade_input_.clear();
  if (ratio_ != 1.0) soxr_set_io_ratio(soxr_.get(), ratio_, std::max<std::size_t>(1, to_rate_ / kSlewPerSecond));
}

void Resampler::keep_history(std::span<const float> input) {
  constexpr std::size_t kept = kHistory + kHistoryChoice;
  if (input.size() >= kept) {
    history_.assign(input.end() - kept, input.end());
    return;
  }
  history_.insert(history_.end(), input.begin(), input.end());
  if (history_.size() > kept) history_.erase(history_.begin(), history_.end() - kept);
}

std::vector<float> Resampler::resample(std::span<const float> x) {
  const auto out = resample_view(x);
  return {out.begin(), out.end()};
}

std::span<const float> Resampler::resample_view(std::span<const float> x) {
  if (from_rate_ == 0 || to_rate_ == 0) return {};
  if (!converting_) {
    keep_history(x);
    if (carry_.empty()) return x;
    buffer_.assign(carry_.begin(), carry_.end());
    buffer_.insert(buffer_.end(), x.begin(), x.end());
    carry_.clear();
    return buffer_;
  }
  std::size_t k = carry_.size();
  room(0, k);
  std::copy(carry_.begin(), carry_.end(), buffer_.begin());
  carry_.clear();
  if (fresh_) start(k);
  if (fading_ && fade_input_.size() < kFade)
    fade_input_.insert(fade_input_.end(), x.begin(), x.begin() + std::min(x.size(), kFade - fade_input_.size()));
  owed_ += static_cast<double>(x.size()) / (fading_ ? 1.0 : ratio_);
  process(x, k);
  return {buffer_.data(), k};
}

std::span<const float> Resampler::flush() {
  std::size_t k = carry_.size();
  room(0, k);
  std::copy(carry_.begin(), carry_.end(), buffer_.begin());
  carry_.clear();
  if (converting_ && soxr_ && !fresh_) {
    // Silence after the input draws out what the converter holds, up to the output the input is worth.
    const std::size_t from = k;
    const auto owed = static_cast<std::uint64_t>(std::max(0.0, std::round(owed_)));
    static const std::vector<float> silence(kDrainBlock, 0.0f);
    for (int guard = 0; produced_ < owed && guard < 64; ++guard) process(silence, k);
    if (produced_ > owed) k -= std::min<std::size_t>(k - from, static_cast<std::size_t>(produced_ - owed));
    fresh_ = true;
    fading_ = false;
    fade_input_.clear();
  }
  history_.clear();
  return {buffer_.data(), k};
}

}  // namespace brunq::native
