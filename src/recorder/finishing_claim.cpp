/*
 * Keeps a process-wide set of meeting ids under one mutex: a claim's constructor adds its id and
 * its destructor takes it out.
 */
#include "recorder/finishing_claim.h"

#include <mutex>
#include <set>
#include <utility>

namespace brunq::recorder {

namespace {

std::mutex& finishing_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& finishing_ids() {
  static std::set<std::string> ids;
  return ids;
}

}  // namespace

FinishingClaim::FinishingClaim(std::string meeting_id) : meeting_id_(std::move(meeting_id)) {
  std::lock_guard g(finishing_mutex());
  held_ = finishing_ids().insert(meeting_id_).second;
}

FinishingClaim::~FinishingClaim() {
  // A refused claim leaves the id to its holder.
  if (!held_) return;
  std::lock_guard g(finishing_mutex());
  finishing_ids().erase(meeting_id_);
}

}  // namespace brunq::recorder
