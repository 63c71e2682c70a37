#include "transcription/provider_message.h"

#include "transcription/deepgram_message.h"
#include "transcription/soniox_message.h"

namespace brunq::transcription {

MessageOutcome parse_provider_message(TranscriptBuilder& builder, std::string_view text) noexcept {
  try {
    if (auto* dg = std::get_if<DeepgramBuilder>(&builder)) {
      auto message = read_deepgram_message(text);
      return message ? apply_deepgram_message(*dg, *message) : MessageOutcome{};
    }
    auto& sx = std::get<SonioxBuilder>(builder);
    auto message = read_soniox_message(text);
    return message ? apply_soniox_message(sx, std::move(*message)) : MessageOutcome{};
  } catch (...) {
    // Only allocation can fail here; the message is then dropped like one that cannot be read.
    return MessageOutcome{};
  }
}

}  // namespace brunq::transcription
