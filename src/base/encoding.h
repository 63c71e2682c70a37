#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brunq::base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Standard alphabet with "=" padding; whitespace is not accepted.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet without padding; "=" or any other character outside the alphabet gives nullopt,
// as does a length that no unpadded encoding has (length % 4 == 1).
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Percent-encodes text as one path segment: everything but unreserved characters (RFC 3986) is escaped,
// so "/" "?" "#" "%" can never split or end the segment.
std::string percent_encode_segment(std::string_view text);
// Percent-encodes a query component (same set as a segment).
inline std::string percent_encode_query(std::string_view text) { return percent_encode_segment(text); }

// application/x-www-form-urlencoded, as HTML forms send it: A-Z a-z 0-9 "*" "-" "." "_" kept, a space as
// "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace brunq::base
