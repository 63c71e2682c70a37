/*
 * Remembers for each base address whether its last call went unanswered, and logs only when that
 * changes. Both note functions update the map under the mutex and write the log line after letting
 * it go.
 */
#include "api/service_reach.h"

#include <map>
#include <mutex>
#include <string>

#include "api/log_targets.h"
#include "base/log.h"

namespace brunq::api {

namespace {

struct Reach {
  std::mutex mutex;
  std::map<std::string, bool, std::less<>> away;  // base address -> its last call got no answer
};

Reach& reach() {
  static Reach* r = new Reach;  // never destroyed: calls may end on other threads during exit
  return *r;
}

}  // namespace

void note_no_answer(std::string_view base_url, std::string_view why) {
  Reach& r = reach();
  {
    std::lock_guard g(r.mutex);
    auto it = r.away.find(base_url);
    // A new address starts as answering, so its very first failure is logged.
    if (it == r.away.end()) it = r.away.emplace(std::string(base_url), false).first;
    if (it->second) return;
    it->second = true;
  }
  base::log::warn(log_targets::api, "service: {} cannot be reached ({}); calls to it fail until it answers again",
                  base_url, why);
}

void note_answer(std::string_view base_url) {
  Reach& r = reach();
  {
    std::lock_guard g(r.mutex);
    auto it = r.away.find(base_url);
    // An address that never failed has no entry, and its successes add none.
    if (it == r.away.end() || !it->second) return;
    it->second = false;
  }
  base::log::info(log_targets::api, "service: {} answers again", base_url);
}

bool service_away() {
  Reach& r = reach();
  std::lock_guard g(r.mutex);
  // One unreachable address is enough, even while others answer.
  for (const auto& [url, away] : r.away)
    if (away) return true;
  return false;
}

}  // namespace brunq::api
