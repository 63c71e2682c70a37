// RFC 3339 text in UTC with milliseconds and "Z", the one time format of files, rows and requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::base {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-01-02T03:04:05.678Z"; sub-millisecond parts are truncated.
std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();
// Accepts "Z" or a numeric offset and any number of fractional digits; answers nullopt for anything else and
// for a time the system clock cannot hold (before 1678 or after 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace brunq::base
