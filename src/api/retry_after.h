// The service's Retry-After answer header: how long to wait before the next attempt of a request it refused
// for now (429, 503).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/time.h"

namespace brunq::api {

// The longest wait a Retry-After is taken for: a larger one (or a date further away) waits this long.
inline constexpr std::chrono::seconds kRetryAfterLimit{3600};

// The wait a Retry-After value asks for at wall time `now`: whole seconds ("120"), or an HTTP date
// ("Wed, 21 Oct 2026 07:28:00 GMT", and the two older forms), counted from `now`. At most kRetryAfterLimit; a date
// already past asks for no wait. None when the value is neither.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value, base::SystemTime now);

}  // namespace brunq::api
