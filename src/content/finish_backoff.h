// When the uploads task tries again to finish a meeting that an earlier attempt left unfinished: after each
// failed attempt the next waits as long as a failed upload's (store::upload_backoff), or longer when the
// service asked for a longer wait ("Retry-After"). Kept in memory: a launch starts every meeting afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace brunq::content {

class FinishBackoff {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Whether the meeting may be tried at `now`: never tried, or its wait is over.
  bool due(const std::string& meeting_id, Time now);
  // The attempt at `now` failed: one more attempt counted, the next after the back-off or `at_least`, whichever
  // is longer.
  void failed(const std::string& meeting_id, Time now, std::optional<std::chrono::seconds> at_least = std::nullopt);
  // The meeting needs no further attempt.
  void forget(const std::string& meeting_id);

 private:
  struct Attempts {
    std::int64_t count = 0;
    Time next{};
  };
  std::mutex mutex_;
  std::map<std::string, Attempts> attempts_;
};

}  // namespace brunq::content
