// Reading one provider message (a WebSocket Text frame) into the connection's transcript builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/transcript_builder.h"
#include "transcription/transcript_segment.h"

namespace brunq::transcription {

// Why a message could not be read: it is no JSON at all, or JSON that the provider's messages never look like.
enum class Unreadable { not_json, wrong_shape };

struct MessageOutcome {
  std::vector<TranscriptSegment> segments;  // in the order produced
  std::optional<std::string> error;         // a Soniox message with an error code: "Soniox {code}: {message}"
  bool finished = false;                    // a Soniox message said "finished": true
  bool metadata = false;                    // a Deepgram message of "type" "Metadata"
  std::optional<Unreadable> unreadable;     // the message could not be read; nothing else is set

  bool operator==(const MessageOutcome&) const = default;
};

// Reads the message as the builder's provider writes it and updates the builder. A message that cannot be read
// is ignored: an outcome that only says why, the builder unchanged. Provider text is outside input: nothing in it is trusted,
// nothing is logged, nothing is thrown.
MessageOutcome parse_provider_message(TranscriptBuilder& builder, std::string_view text) noexcept;

}  // namespace brunq::transcription
