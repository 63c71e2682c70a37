// Soniox's streaming responses: reading key by key, and what a response does to a Soniox builder (the token walk,
// the room-stream cuts and the current line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/provider_message.h"
#include "transcription/transcript_builder.h"

namespace brunq::transcription {

struct SonioxMessage {
  std::vector<SonioxToken> tokens;
  bool finished = false;
  std::optional<std::int64_t> final_audio_proc_ms;
  std::optional<std::string> error_code;  // a string as given, or an integer in decimal
  std::string error_message;
};

// None when the text is not one JSON object, or "tokens", a token or "finished" cannot be read.
std::optional<SonioxMessage> read_soniox_message(std::string_view text);

MessageOutcome apply_soniox_message(SonioxBuilder& builder, SonioxMessage message);

// A token whose text is exactly "<end>" or "<fin>" marks an end, and is not text.
bool is_end_marker(const SonioxToken& token);

}  // namespace brunq::transcription
