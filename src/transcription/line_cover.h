// The time a channel's lines already cover, shared by the channel's provider streams. A stream replaced while its
// provider answered late still gives the lines it owes, and the stream that replays its audio gives lines for the
// same time: a line whose time is mostly given already by another stream is dropped, any other is kept.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "transcription/transcript_segment.h"

namespace brunq::transcription {

class LineCover {
 public:
  // Drops from `segments`, one stream's in the order it made them, each line with text of which more than half
  // lies in time that the final lines kept from the channel's other streams cover, and which brings no stretch of
  // time they did not give as long as kTimingSpread (shorter ones are two providers timing the same words apart).
  // A stream's own lines never count against it, so an overlap may be shown twice rather than lose time only one
  // stream gave. The final lines kept add their time to the stream's cover. A withdrawal (no text) always goes
  // through. Thread-safe.
  void filter(std::uint64_t stream, std::vector<TranscriptSegment>& segments);
  // The end of the latest final line kept, in seconds of the recording (0 before the first).
  double end() const;

 private:
  // How far apart two providers may time the same words, in seconds: a line's stretch no other stream gave that
  // is shorter than this does not keep it.
  static constexpr double kTimingSpread = 0.6;
  // Start to end of the times one stream's kept final lines cover, joined where they touch or overlap.
  using Spans = std::map<double, double>;

  bool mostly_covered(std::uint64_t stream, const TranscriptSegment& line) const;
  static void add(Spans& spans, double start, double end);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Spans> covered_;
  double end_ = 0.0;
};

}  // namespace brunq::transcription
