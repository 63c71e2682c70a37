// HTTP dates (IMF-fixdate) for the tests: a "Date" or "Retry-After" the stand-in service answers with.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <utility>

namespace brunq::test {

// `at` as an HTTP date, in whole seconds: "Sun, 01 Mar 2026 10:00:00 GMT".
inline std::string http_date(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

// The stand-in's reply as the service made it at `date`: its "Date" header.
template <typename Reply>
Reply dated(Reply reply, std::chrono::system_clock::time_point date) {
  reply.headers.emplace_back("Date", http_date(date));
  return reply;
}

}  // namespace brunq::test
