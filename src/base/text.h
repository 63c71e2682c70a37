// Text helpers shared by the subsystems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brunq::base {

// The last Unicode scalar value of a non-empty text and its length in bytes (a negative value for an ill-formed
// sequence). Looks at no more than the last 4 bytes.
std::pair<std::int32_t, std::size_t> last_scalar(std::string_view text);

// The text without leading and trailing Unicode White_Space (space, tab, line breaks, no-break space, the
// ideographic space and the rest of that property). Bytes that are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// At most `max_chars` Unicode scalar values of the text as valid UTF-8: each ill-formed sequence counts as one
// character and becomes U+FFFD.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace brunq::base
