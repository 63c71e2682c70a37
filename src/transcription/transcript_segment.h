// The live transcript line of one provider connection, as the transcript builders make it.
#pragma once

#include <optional>
#include <string>

#include "transcription/channel_kind.h"

namespace brunq::transcription {

// A final segment with empty text is a withdrawal: the channel's shown non-final line is gone and nothing of
// it became final. Times are seconds from the start of the recording; end is never less than start.
struct TranscriptSegment {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> voice;  // "s{n}", room streams only
  double start = 0.0;
  double end = 0.0;
  bool is_final = false;
  ChannelKind channel = ChannelKind::Microphone;

  bool operator==(const TranscriptSegment&) const = default;
};

}  // namespace brunq::transcription
