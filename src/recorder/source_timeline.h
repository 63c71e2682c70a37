// One source's place on the recording's timeline, kept by the audio bridge: where each chunk of the source goes
// in its take track and its stream, at which rate it is converted, and what time it lacks or gives twice.
//
// The timeline is read from where the audio was captured, never from when it reached the bridge. Every chunk
// carries a capture stamp (when its capture handed it over, less the audio that followed it); a stamp is never
// earlier than the capture, but may be later by any amount (a busy computer, a server that holds audio back and
// hands it over in bursts). So each measure below takes the lowest of many stamps:
// - `offset` of a chunk: its stamp less the seconds the source has given up to its end. While nothing is lost it
//   stays at the source's floor (the lowest offset of its first seconds), plus lateness.
// - A gap (the capture, the server or the whole computer stopped, and the time was not captured) raises the
//   offset for good. Audio whose offset stands kLate above the floor is held until the source's lateness has
//   gone: audio that merely came late comes down to the floor and goes on with nothing added; audio after a gap
//   settles above it, at the pace of real time, and the time it settled above the floor is given once, as
//   silence, between the audio from before the gap and the audio captured after it.
// - Audio whose offset lies kAhead below the floor stands for time already given (a burst of audio a stalled
//   server kept for time already filled with silence): it is left out until the source is back on its floor.
// - The device's rate: a least-squares fit of the stamps against the device's frames over everything the source
//   delivered (one line per stretch between gaps, with a common slope), through the lowest stamp of each second.
//   Once the fit is sure to 0.01 %, the source is converted from the rate it measures, when that is 0.01 % or
//   more off the rate the device claims. Until then, and for what the fit leaves, the conversion is steered
//   gently (at most kMaxSteer) by how far the offset's recent lowest value lies from the floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/task_clock.h"
#include "native/audio_chunk.h"

namespace brunq::recorder {

// Where a source's timeline puts its audio: the take's track and the source's stream.
class TimelineSink {
 public:
  using Monotonic = base::TaskClock::Monotonic;
  virtual ~TimelineSink() = default;
  // `mono` device frames, converted from `rate` frames a second; `captured_at` and `duration` as the chunk said.
  virtual void give(const std::vector<float>& mono, double rate, Monotonic captured_at,
                    Monotonic::duration duration) = 0;
  virtual void give_silence(double seconds) = 0;
};

// The device's rate, measured from capture stamps against its frames.
class RateFit {
 public:
  // A gap: the stamps that follow lie on a line of their own, with the same slope.
  void break_line();
  // The device frames so far, in seconds at the claimed rate, and the stamp of their end (seconds).
  void add(double frames_seconds, double stamp);
  // Real seconds per claimed second of the device's frames, once the fit is sure of it: to `precision`, over
  // at least kSureSpan seconds of frames; sooner for a slope far off 1, to a twentieth of its distance from 1,
  // over a span long enough that the stamps' phase against the device's chunks cannot move it by a tenth of that.
  std::optional<double> slope(double precision) const;

 private:
  struct Sums {
    double n = 0, x = 0, y = 0, xx = 0, xy = 0, yy = 0;
    double x0 = 0, y0 = 0;  // the line's first point: the sums are taken from it, for precision
    double last = 0;        // the line's last point's x, less x0
    void add(double px, double py);
    // Within the line: centred second moments.
    double sxx() const { return n > 0 ? xx - x * x / n : 0; }
    double sxy() const { return n > 0 ? xy - x * y / n : 0; }
    double syy() const { return n > 0 ? yy - y * y / n : 0; }
  };
  void close_bucket();

  // The closed lines' centred sums, added up.
  double sxx_ = 0, sxy_ = 0, syy_ = 0, n_ = 0, span_ = 0;
  int lines_ = 0;
  Sums line_;  // the open line
  // The second of device frames being gathered and its lowest point.
  std::optional<long long> bucket_;
  double best_x_ = 0, best_y_ = 0;
};

class SourceTimeline {
 public:
  using Monotonic = base::TaskClock::Monotonic;

  explicit SourceTimeline(native::AudioSource source) : source_(source) {}

  // One chunk of `frames` device frames claiming `claimed` Hz (positive), folded to `mono`: its capture ended at
  // `stamp`, and the bridge took it at `taken` (both seconds on the bridge's clock). A chunk whose capture gave no
  // time (no `stamp`) says nothing of the timeline: it goes on at once, at the rate in use.
  void add(const std::vector<float>& mono, std::uint64_t frames, std::uint32_t claimed, std::optional<double> stamp,
           double taken, Monotonic captured_at, Monotonic::duration duration, TimelineSink& sink);
  // After each wake-up, at `now`: a hold whose audio has settled goes on.
  void settle(double now, TimelineSink& sink);
  // At the end: whatever is held goes on.
  void finish(double now, TimelineSink& sink);

  // Seconds of audio and silence given so far.
  double seconds() const { return position_; }

 private:
  struct Held {
    std::vector<float> mono;
    double rate = 0;
    Monotonic captured_at;
    Monotonic::duration duration{};
    double seconds = 0;
    double frames_seconds = 0;  // the device's frames up to its end, for the fit
    double stamp = 0;
  };

  void restart(std::uint32_t claimed);
  void update_rate();
  void note_offset(double stamp, double offset);
  void release(double now, double missing, TimelineSink& sink);
  bool settled(double now) const;
  void tell_dropped();

  native::AudioSource source_;
  std::uint32_t claimed_ = 0;
  double rate_ = 0;           // the conversion rate: the measured rate, steered
  std::uint32_t told_ = 0;    // the rate last logged as the device's, 0 for none
  RateFit fit_;
  double frames_seconds_ = 0;  // the device's frames so far, at the claimed rate
  double position_ = 0;        // seconds given
  // The floor: the lowest offset over the source's first kFloorSeconds.
  bool started_ = false;
  double first_stamp_ = 0;
  double floor_ = 0;
  bool floor_fixed_ = false;
  // The recent offsets of given audio (stamp, offset), their lowest first: what steers the conversion.
  std::deque<std::pair<double, double>> recent_;
  // The hold.
  bool holding_ = false;
  std::vector<Held> held_;
  double held_seconds_ = 0;
  double held_since_ = 0;
  double lowest_ = 0;
  double lowest_at_ = 0;
  double held_at_lowest_ = 0;  // held seconds when the lowest offset was reached
  // Audio left out because it stood for time already given.
  bool dropping_ = false;
  double dropped_ = 0;        // seconds left out since it was last told
  double drop_ended_at_ = 0;  // the stamp at which the source came back on its floor
};

}  // namespace brunq::recorder
