#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace brunq::base {
namespace {

// A UTF-8 sequence is at most 4 bytes: decoding looks at no more than that, so the text's length never has
// to fit ICU's 32-bit indices.
constexpr std::size_t kMaxSequence = 4;

// The first scalar value of the text and its length in bytes (a negative value for an ill-formed sequence).
std::pair<UChar32, std::size_t> first_scalar(std::string_view text) {
  const auto window = static_cast<std::int32_t>(std::min(text.size(), kMaxSequence));
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, window, c);
  return {c, static_cast<std::size_t>(i)};
}

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

}  // namespace

std::pair<std::int32_t, std::size_t> last_scalar(std::string_view text) {
  const std::size_t n = std::min(text.size(), kMaxSequence);
  const auto* window = reinterpret_cast<const std::uint8_t*>(text.data() + text.size() - n);
  auto i = static_cast<std::int32_t>(n);
  UChar32 c = 0;
  U8_PREV(window, 0, i, c);
  return {c, n - static_cast<std::size_t>(i)};
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto [c, len] = first_scalar(text);
    if (!is_white_space(c)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    auto [c, len] = last_scalar(text);
    if (!is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (std::size_t n = 0; n < max_chars && !text.empty(); ++n) {
    auto [c, len] = first_scalar(text);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace brunq::base
