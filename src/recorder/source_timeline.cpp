#include "recorder/source_timeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

namespace {

// The take's start waits this long (real time from the first stamped chunk) for the lowest offset of its first
// seconds: a start handed over late does not shift the take.
constexpr double kStartHindsight = 4.0;
// A chunk this far above the level is late, or after a gap: the take waits for a later chunk back on the level.
constexpr double kLateAboveLevel = 0.06;
// Audio that stays above the level this long (real time, while audio keeps coming) lies after a gap: longer than
// a busy computer's backlog takes to come back down.
constexpr double kRiseEvidence = 8.0;
// The level of a capture stream that starts after a gap the bridge knows of is the lowest offset of its first
// second.
constexpr double kKnownGapHindsight = 1.0;
// A gap of unknown cause smaller than this is left to the steering. A known one is padded from a chunk's length
// up: a new stream's first second may show its stamps a chunk late all through (a device whose chunks keep the
// same phase against the hand-overs), so less than that is not told from none.
constexpr double kSmallestStop = 0.1;
constexpr double kSmallestKnownGap = 0.025;
// The take holds at most this much audio waiting for its place.
constexpr double kLongestWait = 30.0;
// A wake-up this long after the previous one came after a pause: what it brought was kept for the pause.
constexpr double kPausedWakeUp = 0.25;
// Audio this far below the level, while there is credit, stands for time already given: it is left out (from
// half a chunk below once a burst is being left out).
constexpr double kBelowLevelForCredit = 0.2;
// Credit for time given as silence lapses this long after it was given.
constexpr double kCreditLife = 10.0;
// What is left out is told once the source has been back on its level this long: a burst in pieces is told once.
constexpr double kLeftOutQuiet = 2.0;
// The steering: over the lowest offset of the last kRecentWindow seconds of placed audio; an error beyond
// kSteerDeadband is made up over kSteerTime, continuously, at most kMaxSteer of the rate.
constexpr double kRecentWindow = 2.0;
constexpr double kSteerTime = 5.0;
constexpr double kMaxSteer = 0.02;
constexpr double kSteerDeadband = 0.005;
// The error steered by is smoothed over kErrorSmoothing seconds of audio, unless it is beyond kLargeError (a burst,
// a late start) or the level moved lately; the fit's rate reaches the conversion through two low-passes of
// kRateSmoothing each. The fit is measured afresh every second and the lowest offset jumps as chunks leave its
// window, and every step of the ratio is a step of pitch in the track.
constexpr double kErrorSmoothing = 2.0;
constexpr double kLargeError = 0.05;
constexpr double kRateSmoothing = 1.5;
// A measured rate is used from this deviation from the claimed one up: above what a nominal device's stamps on a
// busy computer measure (up to 1e-4).
constexpr double kRateDeviation = 2e-4;
// A measured rate is logged again when it moved this much (of the claimed rate) from the one logged.
constexpr double kTellStep = 1e-3;
// The fit keeps the lowest stamp of each second of device frames, over a window of kFitWindow seconds, and gives
// a slope once a line spans kFitSpan.
constexpr double kBucketSeconds = 1.0;
constexpr double kFitWindow = 45.0;
constexpr double kFitSpan = 15.0;
// A slope far off 1 is taken sooner, from kShortestSpan on: once the span is long enough that a chunk's swing of
// the stamps (kPhaseSwing) moves it by less than a tenth of its distance from 1.
constexpr double kShortestSpan = 5.0;
constexpr double kPhaseSwing = 0.02;
// The slopes of a window's two halves agree within this, or a fifth of the slope's distance from 1.
constexpr double kHalvesAgree = 3e-4;

}  // namespace

// ---- the fit

void RateFit::close_bucket() {
  if (!bucket_) return;
  points_.push_back(best_);
  bucket_.reset();
  while (points_.back().x - points_.front().x > kFitWindow) points_.pop_front();
  refit();
}

void RateFit::break_line() {
  bucket_.reset();
  points_.clear();
}

void RateFit::add(double frames_seconds, double stamp) {
  // Frames counted afresh (another capture stream) lie on a line of their own.
  if (!points_.empty() && frames_seconds < points_.back().x) break_line();
  const auto bucket = static_cast<long long>(std::floor(frames_seconds / kBucketSeconds));
  if (bucket_ && *bucket_ != bucket) close_bucket();
  const Point p{frames_seconds, stamp};
  if (!bucket_) {
    bucket_ = bucket;
    best_ = p;
  } else if (p.y - p.x < best_.y - best_.x) {
    best_ = p;  // the least delayed stamp of the second
  }
}

// The line through the lowest point (against the slope so far) of the window's first third and of its last:
// stamps are late, never early, so the lowest ones lie on the device's line and lateness cannot tilt it. The
// middle third's lowest point checks it: a third whose every stamp came late (a start handed over late, a long
// busy stretch) bends the two halves apart, and no slope is taken from the window then.
void RateFit::refit() {
  const double span = points_.back().x - points_.front().x;
  if (span < kShortestSpan) return;
  const double third = span / 3;
  double k = slope_.value_or(1.0);
  double halves = 0;  // how far the slopes of the two halves differ
  for (int pass = 0; pass < 2; ++pass) {
    const Point* low[3] = {nullptr, nullptr, nullptr};
    for (const Point& p : points_) {
      const auto t = static_cast<std::size_t>(std::min(2.0, std::floor((p.x - points_.front().x) / third)));
      if (!low[t] || p.y - k * p.x < low[t]->y - k * low[t]->x) low[t] = &p;
    }
    if (!low[0] || !low[1] || !low[2] || !(low[1]->x > low[0]->x) || !(low[2]->x > low[1]->x)) return;
    const auto slope = [](const Point* a, const Point* b) { return (b->y - a->y) / (b->x - a->x); };
    halves = std::abs(slope(low[0], low[1]) - slope(low[1], low[2]));
    k = slope(low[0], low[2]);
  }
  if (!(k > 0.5 && k < 2.0)) return;
  if (halves > std::max(std::abs(k - 1.0) / 5, kHalvesAgree)) return;
  if (span < kFitSpan && span * std::abs(k - 1.0) < kPhaseSwing * 10) return;
  slope_ = k;
  span_ = span;
}

// ---- arrival: the stream

void SourceTimeline::start_stream(std::uint32_t claimed, std::uint32_t capture_stream) {
  claimed_ = claimed;
  stream_ = capture_stream;
  ++arrived_streams_;
  measured_ = claimed;
  gliding_ = claimed;
  rate_ = claimed;
  frames_seconds_ = 0;
  recent_.clear();
}

double SourceTimeline::axis_stamp(double stamp) {
  if (!suspend_pending_) return stamp + (stamp > shift_at_ ? shift_ : shift_before_);
  if (stamp <= shift_at_) return stamp + shift_before_;
  return stamp + shift_;
}

void SourceTimeline::suspended(double at, double seconds) {
  shift_before_ = shift_;
  shift_at_ = at;
  shift_ += seconds;
  suspend_pending_ = true;
}

void SourceTimeline::add(const TimelineChunk& chunk, TimelineSink& sink) {
  const bool new_stream = !any_ || chunk.claimed != claimed_ || chunk.capture_stream != stream_;
  if (new_stream) start_stream(chunk.claimed, chunk.capture_stream);
  const double rate = rate_;
  const double length = static_cast<double>(chunk.frames) / rate;
  frames_seconds_ += static_cast<double>(chunk.frames) / chunk.claimed;
  delivered_ += length;
  if (chunk.filled > 0) {
    credit_ += static_cast<double>(chunk.filled) / chunk.claimed;
    credit_until_ = (chunk.stamp ? axis_stamp(*chunk.stamp) : 0.0) + kCreditLife;
  }
  Waiting& w = wait_for_place(chunk, rate, length);
  w.new_stream = new_stream && any_;
  // Before the take's start is placed the stream goes on at once while its audio stays on the lowest offset so
  // far; from the first chunk above it, and once the start is placed, in the take's order.
  if (!placed_ && w.stamped && w.offset > start_lowest_ + kLateAboveLevel) stream_waits_ = true;
  if (w.stamped) start_lowest_ = std::min(start_lowest_, w.offset);
  if (!placed_ && !stream_waits_) {
    streamed_ += length;
    sink.stream(chunk.mono, rate);
    w.streamed = true;
  }
  any_ = true;
  place(chunk.taken, false, sink);
}

SourceTimeline::Waiting& SourceTimeline::wait_for_place(const TimelineChunk& chunk, double rate, double length) {
  Waiting& w = waiting_.emplace_back();
  w.mono = chunk.mono;
  w.rate = rate;
  w.seconds = length;
  w.taken = chunk.taken;
  w.delivered = delivered_;
  w.frames_seconds = frames_seconds_;
  w.stream_index = arrived_streams_;
  if (chunk.taken != batch_taken_) {
    since_batch_ = any_ ? chunk.taken - batch_taken_ : 0.0;
    batch_taken_ = chunk.taken;
  }
  w.since_batch = since_batch_;
  if (chunk.stamp) {
    w.stamped = true;
    const bool after = suspend_pending_ && *chunk.stamp > shift_at_;
    w.stamp = axis_stamp(*chunk.stamp);
    w.after_suspend = after;
    if (after) suspend_pending_ = false;
    w.offset = w.stamp - delivered_;
    if (!started_) {
      started_ = true;
      first_taken_ = chunk.taken;
    }
  } else {
    w.offset = std::numeric_limits<double>::infinity();
  }
  waiting_seconds_ += length;
  return w;
}

// The rate of the capture stream being delivered: the fit's once it measures that stream, steered toward the
// level by the recent lowest offset of placed audio.
void SourceTimeline::update_rate() {
  double measured = claimed_;
  if (fitted_stream_ == arrived_streams_) {
    if (auto k = fit_.slope()) {
      const double r = static_cast<double>(claimed_) / *k;
      if (std::abs(r / claimed_ - 1.0) >= kRateDeviation) measured = r;
    }
  }
  const auto hz = static_cast<std::uint32_t>(std::clamp(std::round(measured), 1.0, 4294967295.0));
  if (measured == claimed_) {
    if (logged_rate_ != 0 && fitted_stream_ == arrived_streams_) {
      base::log::info(log_targets::recorder, "audio clock: {} delivers its claimed {} Hz again", source_, claimed_);
    }
    logged_rate_ = 0;
  } else if (logged_rate_ == 0 ? hz != claimed_
                               : std::abs(double(hz) - double(logged_rate_)) >= kTellStep * double(claimed_)) {
    base::log::info(log_targets::recorder,
                    "audio clock: {} delivers {} Hz, not {} — converting from what it delivers (measured over "
                    "{:.0f} s)",
                    source_, hz, claimed_, fit_.span());
    logged_rate_ = hz;
  }
  const double dt = std::clamp(delivered_ - smoothed_at_, 0.0, kRateSmoothing);
  smoothed_at_ = delivered_;
  gliding_ += (measured - gliding_) * (dt / kRateSmoothing);
  measured_ += (gliding_ - measured_) * (dt / kRateSmoothing);
  double steer = 0;
  if (placed_ && !recent_.empty()) {
    const double error = recent_.front().second - level_;
    // A large error (a burst, a late start) is steered at once; a small one, the stamps' jitter, only smoothed.
    // For a window after the level moved (a pad, audio left out) errors are taken as they are.
    const bool fresh = delivered_ < fresh_until_ || std::abs(error) > kLargeError;
    error_ = fresh ? error : error_ + (error - error_) * std::min(1.0, dt / kErrorSmoothing);
    const double beyond = std::max(0.0, std::abs(error_) - kSteerDeadband);
    steer = std::clamp(std::copysign(beyond, error_) / kSteerTime, -kMaxSteer, kMaxSteer);
  }
  // Behind (audio missing from the track): each frame counts for a little more time, and the other way round.
  rate_ = measured_ * (1.0 - steer);
}

// ---- the take: placing with hindsight

double SourceTimeline::lowest_from(std::size_t first) const {
  double lowest = std::numeric_limits<double>::infinity();
  for (std::size_t i = first; i < waiting_.size(); ++i) lowest = std::min(lowest, waiting_[i].offset);
  return lowest;
}

void SourceTimeline::place(double now, bool at_end, TimelineSink& sink) {
  while (!waiting_.empty()) {
    const Waiting& front = waiting_.front();
    if (!front.stamped) {
      give_take(sink);
      continue;
    }
    if (!placed_ && !place_start(now, at_end)) break;
    if ((front.new_stream || front.after_suspend) && !place_known_gap(now, at_end, sink)) break;
    const double lowest = lowest_from(0);
    if (lowest > level_ + kLateAboveLevel) {
      if (!place_rise(now, at_end, lowest, sink)) break;
      continue;
    }
    // Once leaving out, on until the source is back on its level, within half a chunk. A burst handed over in
    // pieces is one burst: until what was left out has been told (the source back on its level for
    // kLeftOutQuiet), a later piece is left out from half a chunk below the level too, however little it adds.
    const double below = leaving_out_ || left_out_ > 0 ? front.seconds / 2 : kBelowLevelForCredit;
    if (front.offset < level_ - below && credit_ > 0 && front.stamp <= credit_until_) {
      leave_out();
      continue;
    }
    give_take(sink);
  }
  update_rate();
}

// The take's start: the lowest offset of its first seconds, once they have come.
bool SourceTimeline::place_start(double now, bool at_end) {
  if (!at_end && now - first_taken_ < kStartHindsight && waiting_seconds_ < kLongestWait) return false;
  level_ = lowest_from(0);
  last_offset_ = level_;
  placed_ = true;
  return true;
}

// A gap the bridge knows of (a suspend, a new capture stream): padded right before the front chunk, up to the
// lowest offset of what followed it for a second.
bool SourceTimeline::place_known_gap(double now, bool at_end, TimelineSink& sink) {
  Waiting& front = waiting_.front();
  if (!at_end && now - front.taken < kKnownGapHindsight && waiting_seconds_ < kLongestWait) return false;
  const Gap why = front.after_suspend ? Gap::Suspend : Gap::NewStream;
  if (front.new_stream) {
    fit_ = RateFit{};
    fitted_stream_ = front.stream_index;
  } else {
    fit_.break_line();
  }
  front.new_stream = false;
  front.after_suspend = false;
  const double lowest = lowest_from(0);
  if (lowest - level_ >= kSmallestKnownGap) pad(lowest - level_, why, sink);
  return true;
}

// Every chunk waiting lies above the level: late, or after a gap. A level that jumped up by kSmallestStop or more
// and stayed up for kRiseEvidence is a gap, padded before the audio that came after it: after what the
// first wake-up following a pause brought (what was kept for the pause), else right before the front. A level that
// crept up (a rate not yet measured) or rose less goes on as it is, for the steering.
bool SourceTimeline::place_rise(double now, bool at_end, double lowest_after, TimelineSink& sink) {
  const Waiting& front = waiting_.front();
  const bool jumped = front.offset - last_offset_ >= kSmallestStop;
  if (jumped && !at_end && now - front.taken < kRiseEvidence && waiting_seconds_ < kLongestWait) return false;
  if (!jumped || lowest_after - level_ < kSmallestStop) {
    while (!waiting_.empty() && !waiting_.front().new_stream && !waiting_.front().after_suspend) give_take(sink);
    return true;
  }
  // What the wake-up brought: kept for the pause when it came after one, or when it holds more audio than the
  // time since the wake-up before could have captured.
  const double first_taken = front.taken;
  double batch = 0;
  for (const Waiting& w : waiting_) batch += w.taken == first_taken ? w.seconds : 0.0;
  if (front.since_batch >= kPausedWakeUp || batch >= front.since_batch + kPausedWakeUp) {
    while (!waiting_.empty() && waiting_.front().taken == first_taken) {
      give_take(sink, /*fit=*/false);
      if (!waiting_.empty() && (waiting_.front().new_stream || waiting_.front().after_suspend)) return true;
    }
  }
  fit_.break_line();
  const double lowest = lowest_from(0);
  if (std::isfinite(lowest) && lowest - level_ >= kSmallestStop) pad(lowest - level_, Gap::Stopped, sink);
  return true;
}

void SourceTimeline::give_take(TimelineSink& sink, bool fit) {
  Waiting w = std::move(waiting_.front());
  waiting_.pop_front();
  waiting_seconds_ -= w.seconds;
  leaving_out_ = false;
  if (w.stamped) {
    if (fit) fit_.add(w.frames_seconds, w.stamp);
    note_offset(w.stamp, w.offset);
    last_offset_ = w.offset;
  }
  if (!w.streamed) {
    streamed_ += w.seconds;
    sink.stream(w.mono, w.rate);
  }
  sink.take(w.mono, w.rate, w.stamped ? std::optional(w.delivered + level_) : std::nullopt);
  if (left_out_ > 0 && w.stamped && w.stamp - left_out_at_ >= kLeftOutQuiet) tell_left_out();
}

// The front chunk stands for time already given: left out of the take, and the level moves down by its length
// so that what follows stays in place.
void SourceTimeline::leave_out() {
  const Waiting& w = waiting_.front();
  leaving_out_ = true;
  credit_ -= w.seconds;
  level_ -= w.seconds;
  level_moved();
  left_out_ += w.seconds;
  left_out_at_ = w.stamp;
  waiting_seconds_ -= w.seconds;
  waiting_.pop_front();
}

void SourceTimeline::pad(double seconds, Gap why, TimelineSink& sink) {
  const char* seen = why == Gap::Suspend     ? "the computer was suspended"
                     : why == Gap::NewStream ? "its capture started again"
                                             : "its audio stopped coming";
  base::log::warn(log_targets::recorder,
                  "audio: {} audio missing for {:.2f} s ({}); the take and the transcription keep that time as "
                  "silence",
                  source_, seconds, seen);
  sink.take_silence(seconds);
  sink.stream_silence(seconds);
  streamed_ += seconds;
  level_ += seconds;
  level_moved();
  credit_ += seconds;
  credit_until_ = (waiting_.empty() ? 0.0 : waiting_.front().stamp) + kCreditLife;
}

// The offsets placed so far lie on the old level: the steering reads its error afresh, unsmoothed for a window.
void SourceTimeline::level_moved() {
  recent_.clear();
  fresh_until_ = delivered_ + kRecentWindow;
}

void SourceTimeline::note_offset(double stamp, double offset) {
  while (!recent_.empty() && recent_.back().second >= offset) recent_.pop_back();
  recent_.emplace_back(stamp, offset);
  while (recent_.front().first < stamp - kRecentWindow) recent_.pop_front();
}

void SourceTimeline::settle(double now, TimelineSink& sink) {
  if (!waiting_.empty()) place(now, false, sink);
}

void SourceTimeline::finish(double now, TimelineSink& sink) {
  place(now, true, sink);
  if (left_out_ > 0) tell_left_out();
}

// A burst that comes in pieces is told once, when the source has stayed on its level a while.
void SourceTimeline::tell_left_out() {
  base::log::warn(log_targets::recorder,
                  "audio: {} audio of {:.2f} s came for time already given as silence; left out", source_,
                  left_out_);
  left_out_ = 0;
}

}  // namespace brunq::recorder
