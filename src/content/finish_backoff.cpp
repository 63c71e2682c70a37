/*
 * Keeps, per meeting and behind one mutex, how many attempts to finish it failed and the earliest
 * time of the next.
 */
#include "content/finish_backoff.h"

#include <algorithm>

#include "store/store.h"

namespace brunq::content {

bool FinishBackoff::due(const std::string& meeting_id, Time now) {
  std::lock_guard g(mutex_);
  auto it = attempts_.find(meeting_id);
  return it == attempts_.end() || it->second.next <= now;
}

void FinishBackoff::failed(const std::string& meeting_id, Time now, std::optional<std::chrono::seconds> at_least) {
  std::lock_guard g(mutex_);
  Attempts& a = attempts_[meeting_id];
  // The wait is taken from the count before it is raised, so a first failure uses
  // upload_backoff(0).
  a.next = now + std::max(store::upload_backoff(a.count), at_least.value_or(std::chrono::seconds(0)));
  ++a.count;
}

void FinishBackoff::forget(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  attempts_.erase(meeting_id);
}

}  // namespace brunq::content
