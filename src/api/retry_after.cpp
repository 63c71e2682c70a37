#include "api/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

namespace brunq::api {

namespace {

std::string_view trim_blanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  value = trim_blanks(value);
  if (value.empty()) return std::nullopt;

  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Too many digits to count is further off than the limit anyway.
    if (ec == std::errc::result_out_of_range || seconds > static_cast<std::uint64_t>(kRetryAfterLimit.count()))
      return kRetryAfterLimit;
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return std::chrono::seconds(seconds);
  }

  const auto at = parse_http_date(value);
  if (!at) return std::nullopt;
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*at - now);
  return std::clamp(wait, std::chrono::seconds(0), kRetryAfterLimit);
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view value) {
  value = trim_blanks(value);
  // Read by libcurl's date reader, which also takes other forms; every HTTP date names its day of the week first.
  if (value.empty() || !std::isalpha(static_cast<unsigned char>(value.front()))) return std::nullopt;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: 1678 to 2262. A date outside that is no date it can hold.
  using Clock = std::chrono::system_clock;
  const auto earliest = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min().time_since_epoch()).count();
  const auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()).count();
  if (at < earliest || at > latest) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(at)));
}

}  // namespace brunq::api
