// One source's place on the recording's timeline, kept by the audio bridge: where each chunk of the source goes
// in its stream and its take track, at which rate it is converted, and what time it lacks or gives twice.
//
// The timeline is read from where the audio was captured, never from when it reached the bridge. Every chunk
// carries a capture stamp (when its capture handed it over, less the audio that followed it); a stamp is never
// earlier than the capture, but may be later by any amount (a busy computer, a server that holds audio back and
// hands it over in bursts). So each measure below takes the lowest of many stamps:
// - `offset` of a chunk: its stamp less the seconds of audio the source delivered up to its end. While nothing is
//   lost it stays on the source's level (the lowest offset), plus lateness. A gap (a suspend, a reopened capture,
//   a server or program that stopped) raises the level for good.
// - The take decides with hindsight (nobody hears it before the stop): a chunk goes on at the level as soon as a
//   later chunk shows the level has not risen; while every chunk since came above the level after a jump, it
//   waits, up to kRiseEvidence of real time, and only a level that stayed up that long is a gap. A busy computer's
//   lateness comes back down within seconds and is never taken for one. A gap the bridge knows of (a suspend, a
//   new capture stream) needs only a second to measure. A gap is given once, as silence, to the take and the
//   stream alike, between the audio kept for it (what the first wake-up after a pause brought) and the audio
//   captured after it. The stream goes on at once from the start; it waits with the take only while the take
//   waits on such evidence, so that both keep the same time and every line stays after its audio.
// - The level may come down (the first seconds handed over late). The take's start is placed from the lowest
//   offset of its first seconds; later, a level that comes down is made up by the steering. Audio is left out
//   only where it stands for time the source already gave as silence: time the timeline padded, or the capture
//   filled while nothing came (a stalled server that then hands over what it kept).
// - The device's rate: one fit per capture stream, from the lowest stamps over a sliding window (a lower
//   envelope, which lateness cannot move); its line breaks at every gap and keeps its slope across. Once the fit
//   spans kFitSpan, the source is converted from the rate it measures when that is 0.01 % or more off the rate the
//   device claims. What the fit leaves is steered smoothly (at most kMaxSteer) toward the level. Both reach the
//   conversion without steps (the measured rate glides in, the steering's error is smoothed unless large): every
//   step of the ratio would be a step of pitch in the track.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

#include "native/audio_chunk.h"

namespace brunq::recorder {

// Where a source's timeline puts its audio: the source's stream, at once, and the take's track, once placed.
class TimelineSink {
 public:
  virtual ~TimelineSink() = default;
  // `mono` device frames, converted from `rate` frames a second.
  virtual void stream(const std::vector<float>& mono, double rate) = 0;
  virtual void stream_silence(double seconds) = 0;
  // The same frames for the take, their end placed at `placed_end` (seconds on the bridge's clock); none for audio
  // whose capture gave no time.
  virtual void take(const std::vector<float>& mono, double rate, std::optional<double> placed_end) = 0;
  virtual void take_silence(double seconds) = 0;
};

// One chunk as the timeline reads it.
struct TimelineChunk {
  const std::vector<float>& mono;  // folded to one channel
  std::uint64_t frames = 0;
  std::uint32_t claimed = 0;         // the rate the device claims, positive
  std::optional<double> stamp;       // when its capture ended, seconds on the bridge's clock; none when unknown
  double taken = 0;                  // when the bridge took it
  std::uint32_t capture_stream = 0;  // which capture stream of the source delivered it
  std::uint32_t filled = 0;          // frames of it the capture filled with silence while nothing came
};

// The device's rate, measured from capture stamps against its frames: the lowest stamp of each second of frames,
// over a sliding window, and the line through the lowest points of its first and last thirds.
class RateFit {
 public:
  // A gap: the points after it lie on a line of their own; the slope found so far is kept.
  void break_line();
  // The device frames so far, in seconds at the claimed rate, and the stamp of their end (seconds).
  void add(double frames_seconds, double stamp);
  // Real seconds per claimed second of the device's frames, once a line has spanned kFitSpan.
  std::optional<double> slope() const { return slope_; }
  // The seconds of frames the slope was measured over.
  double span() const { return span_; }

 private:
  struct Point {
    double x = 0, y = 0;
  };
  void close_bucket();
  void refit();

  std::deque<Point> points_;  // the open line's lowest point of each second, within the window
  std::optional<long long> bucket_;
  Point best_;
  std::optional<double> slope_;
  double span_ = 0;
};

class SourceTimeline {
 public:
  explicit SourceTimeline(native::AudioSource source) : source_(source) {}

  // A chunk: to the stream at once, to the take when its place is known.
  void add(const TimelineChunk& chunk, TimelineSink& sink);
  // The computer was suspended for `seconds` (the bridge's clock, a monotonic one, stood still meanwhile) after
  // `at`: audio stamped after `at` was captured that much later than its stamp says.
  void suspended(double at, double seconds);
  // After each wake-up, at `now`: what waited for its place and has it now goes to the take.
  void settle(double now, TimelineSink& sink);
  // Whatever waits goes to the take now, placed on what is known (a take that ends).
  void place_all(double now, TimelineSink& sink) { place(now, true, sink); }
  // At the end: whatever waits goes to the take, placed on what is known.
  void finish(double now, TimelineSink& sink);

  // Seconds of audio and silence given to the stream so far.
  double seconds() const { return streamed_; }

 private:
  // A chunk given to the stream, waiting for its place in the take.
  struct Waiting {
    std::vector<float> mono;
    double rate = 0;
    double seconds = 0;
    bool stamped = false;
    double stamp = 0;
    double taken = 0;
    double delivered = 0;       // the source's seconds of audio up to its end
    double offset = 0;          // stamp less `delivered`
    double frames_seconds = 0;  // its capture stream's frames up to its end, at the claimed rate, for the fit
    bool new_stream = false;    // the first chunk of a new capture stream
    bool after_suspend = false; // the first chunk stamped after a suspend
    int stream_index = 0;       // which of the capture streams it came on, counted from 1
    bool streamed = false;      // given to the stream already (before the take's start was placed)
    double since_batch = 0;     // from the source's wake-up before the one that brought it
  };
  enum class Gap : std::uint8_t { Suspend, NewStream, Stopped };

  void start_stream(std::uint32_t claimed, std::uint32_t capture_stream);
  double axis_stamp(double stamp);
  Waiting& wait_for_place(const TimelineChunk& chunk, double rate, double length);
  void update_rate();
  void place(double now, bool at_end, TimelineSink& sink);
  bool place_start(double now, bool at_end);
  bool place_known_gap(double now, bool at_end, TimelineSink& sink);
  bool place_rise(double now, bool at_end, double lowest_after, TimelineSink& sink);
  // The front chunk to the take (and the stream, when it waited), a point of the fit unless `fit` is false.
  void give_take(TimelineSink& sink, bool fit = true);
  void leave_out();
  void pad(double seconds, Gap why, TimelineSink& sink);
  void level_moved();
  double lowest_from(std::size_t first) const;
  void note_offset(double stamp, double offset);
  void tell_left_out();

  native::AudioSource source_;
  // The capture stream being delivered, and the one the fit measures (which follows once the take reaches it).
  std::uint32_t claimed_ = 0;
  std::uint32_t stream_ = 0;
  int arrived_streams_ = 0;
  int fitted_stream_ = 1;
  bool any_ = false;
  double rate_ = 0;              // the conversion rate: the measured rate, steered
  double measured_ = 0;          // the fit's rate in use (smoothed), or the claimed one
  double gliding_ = 0;           // the first of the fit's two low-passes
  double smoothed_at_ = 0;       // `delivered_` when the rate was last updated
  double error_ = 0;             // the steering's smoothed error: seconds the recent offsets lie above the level
  double fresh_until_ = 0;       // `delivered_` until which errors are taken as they are (the level moved)
  std::uint32_t logged_rate_ = 0;  // the rate last logged as the device's, 0 for none
  RateFit fit_;
  double frames_seconds_ = 0;  // the capture stream's frames so far, at the claimed rate
  double delivered_ = 0;       // seconds of audio delivered so far, at the rates used
  double streamed_ = 0;        // seconds given to the stream
  // The suspends: stamps after `shift_at_` are moved on by `shift_`, earlier ones by `shift_before_`.
  double shift_ = 0, shift_before_ = 0, shift_at_ = 0;
  bool suspend_pending_ = false;
  // The take's side.
  std::deque<Waiting> waiting_;
  double waiting_seconds_ = 0;
  bool started_ = false;      // a stamped chunk came
  double first_taken_ = 0;    // when the first one came
  bool placed_ = false;       // the take's start is placed: `level_` holds
  bool stream_waits_ = false;  // the stream follows the take's placing
  double start_lowest_ = std::numeric_limits<double>::infinity();  // the lowest offset before the start was placed
  double batch_taken_ = 0;    // when the source's last chunk came, and how long after the wake-up before
  double since_batch_ = 0;
  double last_offset_ = 0;    // the offset of the stamped audio placed last
  double level_ = 0;          // the offset at which the take places its audio
  double credit_ = 0;         // seconds given as silence that audio may still come for
  double credit_until_ = 0;   // the stamp after which that credit lapses
  // The recent offsets of audio placed on the level (stamp, offset), their lowest first: what steers.
  std::deque<std::pair<double, double>> recent_;
  bool leaving_out_ = false;  // the audio placed last was left out
  double left_out_ = 0;       // seconds left out since last told
  double left_out_at_ = 0;    // the stamp of the last audio left out
};

}  // namespace brunq::recorder
