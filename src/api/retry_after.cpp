#include "api/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/text.h"

namespace brunq::api {

std::optional<std::chrono::seconds> retry_after_delay(std::string_view value, base::SystemTime now) {
  const std::string_view text = base::trim_white_space(value);
  if (text.empty()) return std::nullopt;
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Digits beyond what an hour needs only make the wait longer: stop counting once past the limit.
    std::int64_t seconds = 0;
    for (char c : text) {
      seconds = seconds * 10 + (c - '0');
      if (seconds >= kRetryAfterLimit.count()) return kRetryAfterLimit;
    }
    return std::chrono::seconds(seconds);
  }
  // curl reads the three date forms HTTP allows.
  const std::string date(text);
  const std::time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Rounded up: the wait is never shorter than asked.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::from_time_t(at) - now);
  return std::clamp(wait, std::chrono::seconds(0), kRetryAfterLimit);
}

}  // namespace brunq::api
