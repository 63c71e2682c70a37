// How a capture whose stream failed (its device gone, the sound server gone) sits it out and records again: one
// policy for every capture back end, apart from the platform's calls.
//
// The first attempt after a loss is made at once where another device may stand in (a capture of the default),
// and a capture that records again at once tells nothing. Otherwise the loss is told (CaptureStatus Lost) and the
// capture tries again on the server's news of a change, at least every kReopenInterval, telling its return
// (Back). A stream that fails again before it has delivered audio for kSteadyRecording since it was opened (a
// device that opens and fails at once) is left alone before the next attempt: kFirstReopenBackoff, doubled on
// each such failure up to kLongestReopenBackoff; so that such a device never loops open, fail, open as fast as the
// server answers, with news for every page each time. A named device's loss is told before that wait; a capture
// of the default is told lost only when an attempt finds no default to open. A stop is never a loss: once the
// stop flag is set nothing more is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "native/audio_capture.h"

namespace brunq::native {

inline constexpr std::chrono::milliseconds kReopenInterval{500};
inline constexpr std::chrono::milliseconds kFirstReopenBackoff{250};
inline constexpr std::chrono::milliseconds kLongestReopenBackoff{4000};
inline constexpr std::chrono::milliseconds kSteadyRecording{5000};

// What one attempt to record again came to.
enum class Reopened : std::uint8_t { Recording, Failed, Stopped };

// The capture's side of the reopening; each back end has one, over its own connection.
class ReopenSteps {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~ReopenSteps() = default;
  // One attempt to record the device (or the default one) again, within a bounded time.
  virtual Reopened reopen() = 0;
  // Waits up to `longest`, or until the stop flag is set; with `news`, also until the server tells of a change.
  virtual void wait(Clock::duration longest, bool news) = 0;
  virtual bool stopping() const = 0;
  // What records after an attempt that succeeded: the return's news.
  virtual std::string recorded() const = 0;
  // The name the user knows the lost device by, told with the loss; empty where the capture has none.
  virtual std::string lost_device() const { return {}; }
  // An attempt succeeded; `told` whether the loss had been told.
  virtual void recording_again(bool told) = 0;
};

class CaptureReopener {
 public:
  using Clock = std::chrono::steady_clock;

  explicit CaptureReopener(AudioSource source) : source_(source) {}

  // A stream was opened (at the start or after a loss).
  void opened() { first_audio_.reset(); }
  // The stream delivered audio at `now`.
  void heard(Clock::time_point now);
  // The stream failed for `reason`: sits the loss out as the policy says. `at_once`: another device may stand in,
  // so the first attempt is made before anything is told. True once the capture records again, false once the stop
  // flag is set.
  bool sit_out_loss(ReopenSteps& steps, const std::string& reason, bool at_once, const CaptureStatusSink& status);

 private:
  // The wait before the first attempt after a loss, counting the loss.
  Clock::duration backoff();

  AudioSource source_;
  std::optional<Clock::time_point> first_audio_;  // the stream's first audio since it was opened
  unsigned quick_losses_ = 0;                     // losses in a row of streams that never ran steadily
};

}  // namespace brunq::native
