#include "transcription/line_cover.h"

#include <algorithm>

namespace brunq::transcription {

void LineCover::filter(std::uint64_t stream, std::vector<TranscriptSegment>& segments) {
  std::lock_guard lock(mutex_);
  std::erase_if(segments, [&](const TranscriptSegment& s) {
    if (s.text.empty()) return false;
    if (by_ != 0 && by_ != stream && (s.start + s.end) / 2.0 < end_) return true;
    if (s.is_final && (by_ == 0 || s.end > end_)) {
      end_ = s.end;
      by_ = stream;
    }
    return false;
  });
}

double LineCover::end() const {
  std::lock_guard lock(mutex_);
  return end_;
}

}  // namespace brunq::transcription
