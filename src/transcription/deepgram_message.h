// Deepgram's streaming result messages: strict reading (a key of the wrong JSON type, a missing required nested
// key or trailing text makes the whole message unreadable) and what a message does to a Deepgram builder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transcription/provider_message.h"
#include "transcription/transcript_builder.h"

namespace brunq::transcription {

// The parts of a message that are used. Only the first alternative is kept; its word texts are not.
struct DeepgramMessage {
  struct Alternative {
    std::string transcript;
    std::optional<double> first_word_start;  // both set when the alternative has words
    std::optional<double> last_word_end;
  };

  std::optional<std::string> type;
  std::optional<Alternative> first_alternative;  // none when "channel" is absent or has no alternatives
  bool is_final = false;
  bool speech_final = false;
  double start = 0.0;     // provider seconds
  double duration = 0.0;  // seconds
};

// None when the text is not one JSON object (white space around it allowed) or breaks a typing rule.
std::optional<DeepgramMessage> read_deepgram_message(std::string_view text);

MessageOutcome apply_deepgram_message(DeepgramBuilder& builder, const DeepgramMessage& message);

}  // namespace brunq::transcription
