// Text helpers shared by the subsystems.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brunq::base {

// The text without leading and trailing Unicode White_Space (space, tab, line breaks, no-break space, the
// ideographic space and the rest of that property). Bytes that are not UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

// At most `max_chars` Unicode scalar values of the text as valid UTF-8: each ill-formed sequence counts as one
// character and becomes U+FFFD.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace brunq::base
