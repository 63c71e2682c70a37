/*
 * Builds a transcript line's text from a provider's words or tokens and tests whether a text ends
 * a sentence, keeping no state between calls.
 */
#include "transcription/line_text.h"

namespace brunq::transcription {

std::string join_words(std::span<const DeepgramWord> entries) {
  std::string out;
  for (const auto& e : entries) {
    if (&e != entries.data()) out += ' ';
    out += e.word;
  }
  return out;
}

std::string concat_token_text(std::span<const SonioxToken> tokens) {
  std::string joined;
  for (const auto& t : tokens) joined += t.text;
  const std::string_view trimmed = trim_white_space(joined);
  // Equal sizes mean nothing was trimmed, so the joined string is returned without a second copy.
  if (trimmed.size() == joined.size()) return joined;
  return std::string(trimmed);
}

bool ends_with_sentence_mark(std::string_view text) {
  if (text.empty()) return false;
  // Compares a whole scalar, not a byte: U+3002, for one, takes three bytes in UTF-8.
  switch (base::last_scalar(text).first) {
    case U'!':
    case U'.':
    case U'?':
    case 0x061F:  // Arabic question mark
    case 0x2026:  // horizontal ellipsis
    case 0x3002:  // ideographic full stop
    case 0xFF01:  // fullwidth exclamation mark
    case 0xFF1F:  // fullwidth question mark
      return true;
    default:
      return false;
  }
}

}  // namespace brunq::transcription
