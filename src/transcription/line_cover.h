// The time a channel's lines already cover, shared by the channel's provider streams. A stream replaced while its
// provider answered late still gives the lines it owes, and the stream that replays its audio gives lines for the
// same time: whichever comes second is dropped.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "transcription/transcript_segment.h"

namespace brunq::transcription {

class LineCover {
 public:
  // Drops from `segments`, one stream's in the order it made them, each line with text whose middle lies before
  // the end of the latest final line another stream of the channel gave; the final lines kept move that end on.
  // A withdrawal (no text) always goes through. Thread-safe.
  void filter(std::uint64_t stream, std::vector<TranscriptSegment>& segments);
  // The end of the latest final line kept, in seconds of the recording (0 before the first).
  double end() const;

 private:
  mutable std::mutex mutex_;
  double end_ = 0.0;
  std::uint64_t by_ = 0;  // the stream whose line set `end_`; 0: none yet
};

}  // namespace brunq::transcription
