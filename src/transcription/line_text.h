// The text of a transcript line, and the sentence-mark test of the cuts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/text.h"
#include "transcription/transcript_entries.h"

namespace brunq::transcription {

// The entries' word texts in order, joined with exactly one space (U+0020); nothing else added or removed.
std::string join_words(std::span<const DeepgramWord> entries);

// The tokens' texts in order with no separator (a Soniox token carries its own leading space), then trimmed
// of white space at both ends.
std::string concat_token_text(std::span<const SonioxToken> tokens);

// The text without leading and trailing Unicode White_Space (base/text.h).
using base::trim_white_space;

// Whether the text's last Unicode scalar value is a sentence mark: ! . ? U+061F U+2026 U+3002 U+FF01 U+FF1F.
// Empty text: false.
bool ends_with_sentence_mark(std::string_view text);

}  // namespace brunq::transcription
