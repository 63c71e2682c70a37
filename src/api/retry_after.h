// The service's "Retry-After": how long to wait before the next attempt of a request it turned away (429, 503).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace brunq::api {

// The longest wait taken from an answer: a larger one (or a date further off) waits this long.
inline constexpr std::chrono::seconds kRetryAfterLimit{3600};

// The wait a "Retry-After" value asks for: whole seconds ("120"), or an HTTP date taken against `now` (a date
// already past asks for none). At most kRetryAfterLimit. None when the value is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);

// An HTTP date ("Date", "Retry-After": IMF-fixdate, or the obsolete RFC 850 and asctime forms); none for other
// text and for a date the system clock cannot hold (before 1678 or after 2262).
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value);

}  // namespace brunq::api
