#include "recorder/live_stall.h"

namespace brunq::recorder {

bool LiveStall::check(std::uint64_t speech_count, Monotonic now) {
  if (speech_count != seen_) {
    seen_ = speech_count;
    last_speech_ = now;
    if (!waiting_since_) waiting_since_ = now;
  } else if (waiting_since_ && !stalled_ && now - last_speech_ >= limit_) {
    // A short sound long ago: the provider may have had nothing to say to it.
    waiting_since_.reset();
  }
  // Once stalled, silence does not clear it: only an answer does.
  return set(stalled_ || (waiting_since_ && now - *waiting_since_ >= limit_));
}

bool LiveStall::answered(std::uint64_t speech_count) {
  seen_ = speech_count;
  waiting_since_.reset();
  return set(false);
}

bool LiveStall::set(bool stalled) {
  if (stalled == stalled_) return false;
  stalled_ = stalled;
  return true;
}

}  // namespace brunq::recorder
