// Reading one provider message (a WebSocket Text frame) into the connection's transcript builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/transcript_builder.h"
#include "transcription/transcript_segment.h"

namespace brunq::transcription {

struct MessageOutcome {
  std::vector<TranscriptSegment> segments;  // in the order produced
  std::optional<std::string> error;         // a Soniox message with an error code: "Soniox {code}: {message}"
  bool finished = false;                    // a Soniox message said "finished": true
  bool metadata = false;                    // a Deepgram message of "type" "Metadata"

  bool operator==(const MessageOutcome&) const = default;
};

// Reads the message as the builder's provider writes it and updates the builder. A message that cannot be read
// is ignored: an empty outcome, the builder unchanged. Provider text is outside input: nothing in it is trusted,
// nothing is logged, nothing is thrown.
MessageOutcome parse_provider_message(TranscriptBuilder& builder, std::string_view text) noexcept;

}  // namespace brunq::transcription
