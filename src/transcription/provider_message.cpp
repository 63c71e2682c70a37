/*
 * Picks the reader by the alternative the builder holds and applies the message only once it has
 * been read whole, so a failed read leaves the builder as it was.
 */
#include "transcription/provider_message.h"

#include <nlohmann/json.hpp>

#include "transcription/deepgram_message.h"
#include "transcription/soniox_message.h"

namespace brunq::transcription {

namespace {

MessageOutcome unreadable(std::string_view text) {
  MessageOutcome out;
  // Parses the text again only after a failed read, to tell the reasons apart: for Soniox, `[1]`
  // is valid JSON but no message, so it gives wrong_shape, while `{` gives not_json.
  out.unreadable = nlohmann::json::accept(text.begin(), text.end()) ? Unreadable::wrong_shape : Unreadable::not_json;
  return out;
}

}  // namespace

MessageOutcome parse_provider_message(TranscriptBuilder& builder, std::string_view text) noexcept {
  try {
    if (auto* dg = std::get_if<DeepgramBuilder>(&builder)) {
      auto message = read_deepgram_message(text);
      return message ? apply_deepgram_message(*dg, *message) : unreadable(text);
    }
    auto& sx = std::get<SonioxBuilder>(builder);
    auto message = read_soniox_message(text);
    return message ? apply_soniox_message(sx, std::move(*message)) : unreadable(text);
  } catch (...) {
    // Only allocation can fail here; the message is then dropped like one that cannot be read.
    return MessageOutcome{};
  }
}

}  // namespace brunq::transcription
