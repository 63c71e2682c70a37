#include "transcription/line_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace brunq::transcription {
namespace {

// A UTF-8 sequence is at most 4 bytes: decoding looks at no more than that, so the text's length never has
// to fit ICU's 32-bit indices.
constexpr std::size_t kMaxSequence = 4;

// The last scalar value of the text and its length in bytes (a negative value for an ill-formed sequence).
std::pair<UChar32, std::size_t> last_scalar(std::string_view text) {
  const std::size_t n = std::min(text.size(), kMaxSequence);
  const auto* window = reinterpret_cast<const std::uint8_t*>(text.data() + text.size() - n);
  auto i = static_cast<std::int32_t>(n);
  UChar32 c = 0;
  U8_PREV(window, 0, i, c);
  return {c, n - static_cast<std::size_t>(i)};
}

}  // namespace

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
  if (trimmed.size() == joined.size()) return joined;
  return std::string(trimmed);
}

bool ends_with_sentence_mark(std::string_view text) {
  if (text.empty()) return false;
  switch (last_scalar(text).first) {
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
