#include "recorder/source_timeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "recorder/log_targets.h"
#include "recorder/take_tracks.h"

namespace brunq::recorder {

namespace {

// The floor is the lowest offset of the source's first seconds.
constexpr double kFloorSeconds = 2.0;
// Audio this far above the floor is held: it came late, or after a gap.
constexpr double kLate = std::chrono::duration<double>(kAudioGap).count();
// Held audio this close to the floor only came late: it goes on with nothing added.
constexpr double kOnTime = 0.1;
// A hold settles once its lowest offset has not fallen (by more than kSettleStep) for kSettleQuiet seconds while
// audio kept coming at no less than kSettlePace of real time; never longer than kLongestHold.
constexpr double kSettleQuiet = 1.0;
constexpr double kSettleStep = 0.02;
constexpr double kSettlePace = 0.8;
constexpr double kLongestHold = 10.0;
// Less missing than this is given no silence.
constexpr double kSmallestGap = 0.1;
// Audio this far below the floor stands for time already given: it is left out, chunk by chunk, while that leaves
// the source nearer its floor.
constexpr double kAhead = 0.2;
// What is left out is told once the source has been back on its floor this long: a burst in pieces is told once.
constexpr double kDropQuiet = 2.0;
// The steering: over the lowest offset of the last kRecentWindow seconds, so that lateness never steers; an error
// is made up over kSteerTime, at most kMaxSteer of the rate, and one below kSteerDeadband is left alone.
constexpr double kRecentWindow = 2.0;
constexpr double kSteerTime = 5.0;
constexpr double kMaxSteer = 0.02;
constexpr double kSteerDeadband = 0.01;
// The fit's slope is taken once its standard error is below this, and applied from this deviation up.
constexpr double kRatePrecision = 1e-4;
constexpr double kRateDeviation = 1e-4;
// A measured rate is logged again when it moved this much (of the claimed rate) from the one logged.
constexpr double kTellStep = 1e-3;
// The fit keeps the lowest stamp of each second of device frames.
constexpr double kBucketSeconds = 1.0;
// A fit is sure over this many seconds of frames; one far off the claimed rate over no fewer than kShortestSpan,
// and over enough that the stamps' swing against the device's chunks (up to a chunk, kPhaseSwing) moves it by
// less than a tenth of its distance.
constexpr double kSureSpan = 30.0;
constexpr double kShortestSpan = 5.0;
constexpr double kPhaseSwing = 0.02;

}  // namespace

void RateFit::Sums::add(double px, double py) {
  if (n == 0) {
    x0 = px;
    y0 = py;
  }
  const double dx = px - x0;
  const double dy = py - y0;
  last = dx;
  n += 1;
  x += dx;
  y += dy;
  xx += dx * dx;
  xy += dx * dy;
  yy += dy * dy;
}

void RateFit::close_bucket() {
  if (!bucket_) return;
  line_.add(best_x_, best_y_);
  bucket_.reset();
}

void RateFit::break_line() {
  close_bucket();
  if (line_.n > 0) {
    sxx_ += line_.sxx();
    sxy_ += line_.sxy();
    syy_ += line_.syy();
    n_ += line_.n;
    span_ += line_.last;
    ++lines_;
  }
  line_ = Sums{};
}

void RateFit::add(double frames_seconds, double stamp) {
  const auto bucket = static_cast<long long>(std::floor(frames_seconds / kBucketSeconds));
  if (bucket_ && *bucket_ != bucket) close_bucket();
  if (!bucket_) {
    bucket_ = bucket;
    best_x_ = frames_seconds;
    best_y_ = stamp;
    return;
  }
  // The lowest stamp of the second, against the claimed rate: the one least delayed.
  if (stamp - frames_seconds < best_y_ - best_x_) {
    best_x_ = frames_seconds;
    best_y_ = stamp;
  }
}

std::optional<double> RateFit::slope(double precision) const {
  const double sxx = sxx_ + line_.sxx();
  const double sxy = sxy_ + line_.sxy();
  const double syy = syy_ + line_.syy();
  const double n = n_ + line_.n;
  const double lines = lines_ + (line_.n > 0 ? 1 : 0);
  const double freedom = n - lines - 1;
  if (freedom < 8 || !(sxx > 0)) return std::nullopt;
  const double k = sxy / sxx;
  if (!(k > 0.5 && k < 2.0)) return std::nullopt;
  const double residual = std::max(0.0, syy - k * sxy);
  const double error = std::sqrt(residual / freedom / sxx);
  const double span = span_ + line_.last;
  const double off = std::abs(k - 1.0);
  if (error < precision && span >= kSureSpan) return k;
  if (error < off / 20 && span >= std::max(kShortestSpan, kPhaseSwing * 10 / off)) return k;
  return std::nullopt;
}

void SourceTimeline::restart(std::uint32_t claimed) {
  claimed_ = claimed;
  rate_ = claimed;
  told_ = 0;
  fit_ = RateFit{};
  frames_seconds_ = 0;
  recent_.clear();
}

void SourceTimeline::note_offset(double stamp, double offset) {
  while (!recent_.empty() && recent_.back().second >= offset) recent_.pop_back();
  recent_.emplace_back(stamp, offset);
  while (recent_.front().first < stamp - kRecentWindow) recent_.pop_front();
}

void SourceTimeline::update_rate() {
  double measured = claimed_;
  if (auto k = fit_.slope(kRatePrecision)) {
    const double r = static_cast<double>(claimed_) / *k;
    if (std::abs(r / claimed_ - 1.0) >= kRateDeviation) measured = r;
  }
  const auto hz = static_cast<std::uint32_t>(std::clamp(std::round(measured), 1.0, 4294967295.0));
  if (measured == claimed_) {
    if (told_ != 0) {
      base::log::info(log_targets::recorder, "audio clock: {} delivers its claimed {} Hz again", source_, claimed_);
      told_ = 0;
    }
  } else if (told_ == 0 ? hz != claimed_
                        : std::abs(double(hz) - double(told_)) >= kTellStep * static_cast<double>(claimed_)) {
    base::log::info(log_targets::recorder,
                    "audio clock: {} delivers {} Hz, not {} — converting from what it delivers (measured over "
                    "{:.0f} s)",
                    source_, hz, claimed_, frames_seconds_);
    told_ = hz;
  }
  double steer = 0;
  if (!recent_.empty()) {
    const double error = recent_.front().second - floor_;
    if (std::abs(error) >= kSteerDeadband) steer = std::clamp(error / kSteerTime, -kMaxSteer, kMaxSteer);
  }
  // Behind (audio missing from the track): each frame counts for a little more time, and the other way round.
  rate_ = measured * (1.0 - steer);
}

void SourceTimeline::add(const std::vector<float>& mono, std::uint64_t frames, std::uint32_t claimed,
                         std::optional<double> stamped, double taken, Monotonic captured_at,
                         Monotonic::duration duration, TimelineSink& sink) {
  if (claimed != claimed_) restart(claimed);
  const double rate = rate_;
  const double length = static_cast<double>(frames) / rate;
  frames_seconds_ += static_cast<double>(frames) / claimed;
  if (!stamped && !holding_ && !dropping_) {
    position_ += length;
    sink.give(mono, rate, captured_at, duration);
    return;
  }
  // Held behind audio with a time of its own, an unstamped chunk follows it as if captured right after it.
  const double stamp = stamped ? *stamped : held_.empty() ? taken : held_.back().stamp + length;
  const double offset = stamp - (position_ + held_seconds_ + length);
  if (!started_) {
    started_ = true;
    first_stamp_ = stamp;
    floor_ = offset;
  }
  if (!floor_fixed_) {
    floor_ = std::min(floor_, offset);
    floor_fixed_ = stamp - first_stamp_ >= kFloorSeconds;
  }

  if (holding_) {
    held_.push_back(Held{mono, rate, captured_at, duration, length, frames_seconds_, stamp});
    held_seconds_ += length;
    if (offset < lowest_ - kSettleStep) {
      lowest_at_ = taken;
      held_at_lowest_ = held_seconds_;
    }
    lowest_ = std::min(lowest_, offset);
    // Back on the floor: the audio only came late.
    if (offset <= floor_ + kOnTime) release(taken, 0.0, sink);
    return;
  }
  if (dropping_) {
    if (offset < floor_ - length / 2) {
      dropped_ += length;
      return;
    }
    dropping_ = false;
    drop_ended_at_ = stamp;
    fit_.break_line();
    recent_.clear();
  } else if (offset < floor_ - kAhead) {
    dropping_ = true;
    dropped_ += length;
    fit_.break_line();
    return;
  } else if (offset > floor_ + kLate) {
    holding_ = true;
    held_since_ = taken;
    lowest_ = offset;
    lowest_at_ = taken;
    held_.push_back(Held{mono, rate, captured_at, duration, length, frames_seconds_, stamp});
    held_seconds_ = length;
    held_at_lowest_ = length;
    return;
  }
  fit_.add(frames_seconds_, stamp);
  position_ += length;
  note_offset(stamp, offset);
  sink.give(mono, rate, captured_at, duration);
  update_rate();
  if (dropped_ > 0 && stamp - drop_ended_at_ >= kDropQuiet) tell_dropped();
}

// A burst that comes in pieces is told once, when the source has stayed on its floor a while.
void SourceTimeline::tell_dropped() {
  base::log::warn(log_targets::recorder,
                  "audio: {} audio of {:.2f} s came for time already given (a stalled sound server's backlog); "
                  "left out",
                  source_, dropped_);
  dropped_ = 0;
}

bool SourceTimeline::settled(double now) const {
  const double quiet = now - lowest_at_;
  return (quiet >= kSettleQuiet && held_seconds_ - held_at_lowest_ >= kSettlePace * quiet) ||
         now - held_since_ >= kLongestHold;
}

void SourceTimeline::settle(double now, TimelineSink& sink) {
  if (holding_ && settled(now)) release(now, lowest_ - floor_, sink);
}

void SourceTimeline::finish(double now, TimelineSink& sink) {
  if (holding_) release(now, lowest_ - floor_, sink);
  if (dropped_ > 0) tell_dropped();
}

// The held audio goes on, with the missing time as silence between what was captured before the gap and what
// came at the pace of real time since (the audio of the time the hold lasted).
void SourceTimeline::release(double now, double missing, TimelineSink& sink) {
  if (!(missing >= kSmallestGap)) missing = 0.0;
  const double before_gap = held_seconds_ - std::max(0.0, now - held_since_);
  base::log::info(log_targets::recorder,
                  "audio: {} break: offset {:+.3f} s above the floor after it; {:.2f} s held, {:.2f} s of it from "
                  "before it",
                  source_, lowest_ - floor_, held_seconds_, std::max(0.0, before_gap));
  if (missing > 0.0) {
    base::log::warn(log_targets::recorder,
                    "audio: {} audio missing for {:.2f} s (the program or the capture stalled); the take and the "
                    "transcription keep that time as silence",
                    source_, missing);
  }
  const auto gap = [&] {
    sink.give_silence(missing);
    position_ += missing;
    fit_.break_line();
  };
  double given = 0.0;
  bool silenced = missing == 0.0;
  std::vector<Held> held = std::exchange(held_, {});
  holding_ = false;
  held_seconds_ = 0.0;
  for (Held& h : held) {
    if (!silenced && given + h.seconds / 2 > before_gap) {
      gap();
      silenced = true;
    }
    fit_.add(h.frames_seconds, h.stamp);
    position_ += h.seconds;
    sink.give(h.mono, h.rate, h.captured_at, h.duration);
    given += h.seconds;
  }
  if (!silenced) gap();
  recent_.clear();
  update_rate();
}

}  // namespace brunq::recorder
