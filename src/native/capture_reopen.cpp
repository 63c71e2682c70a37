#include "native/capture_reopen.h"

#include <algorithm>

namespace brunq::native {

void CaptureReopener::heard(Clock::time_point now) {
  if (!first_audio_) {
    first_audio_ = now;
  } else if (now - *first_audio_ >= kSteadyRecording) {
    quick_losses_ = 0;
  }
}

CaptureReopener::Clock::duration CaptureReopener::backoff() {
  first_audio_.reset();
  Clock::duration wait = Clock::duration::zero();
  if (quick_losses_ > 0) {
    wait = kFirstReopenBackoff;
    for (unsigned i = 1; i < quick_losses_ && wait < kLongestReopenBackoff; ++i) wait *= 2;
    wait = std::min<Clock::duration>(wait, kLongestReopenBackoff);
  }
  quick_losses_ = std::min(quick_losses_ + 1, 64u);
  return wait;
}

bool CaptureReopener::sit_out_loss(ReopenSteps& steps, const std::string& reason, bool at_once,
                                   const CaptureStatusSink& status) {
  const Clock::duration wait = backoff();
  bool told = false;
  // Told once, and never once the stop flag is set: a stop is no loss.
  auto tell_lost = [&] {
    if (told || steps.stopping()) return;
    told = true;
    if (status) status(CaptureStatus{source_, CaptureStatus::Kind::Lost, reason, steps.lost_device()});
  };
  bool attempt = at_once;
  if (wait > Clock::duration::zero()) {
    // A capture of the default is lost only once no default can be opened: the attempt after the wait tells.
    if (!at_once) tell_lost();
    steps.wait(wait, /*news=*/false);
    attempt = true;
  }
  for (;;) {
    if (steps.stopping()) return false;
    if (attempt) {
      switch (steps.reopen()) {
        case Reopened::Recording:
          opened();
          steps.recording_again(told);
          if (told && status) status(CaptureStatus{source_, CaptureStatus::Kind::Back, steps.recorded()});
          return true;
        case Reopened::Stopped:
          return false;
        case Reopened::Failed:
          break;
      }
      if (steps.stopping()) return false;
    }
    tell_lost();
    steps.wait(kReopenInterval, /*news=*/true);
    attempt = true;
  }
}

}  // namespace brunq::native
