/*
 * Gathers notices about the stored data and reports them as JSON until they are dismissed.
 * Reporting methods record facts, and to_json picks which to show; all of them share one mutex, so
 * a snapshot never mixes in a half-written report.
 */
#include "core/start_notices.h"

namespace brunq::core {

namespace {

const char* problem_name(store::LibraryProblem problem) {
  switch (problem) {
    case store::LibraryProblem::busy:
      return "busy";
    case store::LibraryProblem::disk_full:
      return "disk_full";
    case store::LibraryProblem::io_error:
      return "io_error";
    case store::LibraryProblem::no_access:
      return "no_access";
    case store::LibraryProblem::other:
      break;
  }
  return "other";
}

}  // namespace

void StartNotices::library(const store::LibraryOpening& opening) {
  std::lock_guard g(mutex_);
  // A successful opening withdraws the library notice. A leftover copies_folder_ does no harm, as
  // to_json shows it only inside a library object.
  if (opening.outcome == store::LibraryOutcome::opened) {
    library_.reset();
    return;
  }
  library_ = opening.outcome;
  problem_ = opening.problem;
  moved_ = !opening.set_aside_as.empty();
  copies_folder_.reset();
  if (!opening.copies_over_limit.empty()) {
    copies_folder_ = opening.copies_over_limit.front().parent_path().string();
    // Rounds up to whole units of 1048576 bytes: 1 byte gives 1, and 1048577 bytes give 2.
    copies_megabytes_ = (opening.copies_bytes + (1u << 20) - 1) >> 20;
  }
}

void StartNotices::library_gone() {
  std::lock_guard g(mutex_);
  gone_ = true;
}

void StartNotices::preferences_reset() {
  std::lock_guard g(mutex_);
  preferences_reset_ = true;
}

void StartNotices::recovered(std::size_t count) {
  std::lock_guard g(mutex_);
  // Counts add up across calls, so 2 and then 3 report 5 until dismissal.
  recovered_ += count;
}

// problem_, moved_ and copies_megabytes_ may stay stale, because they are read only while library_
// or copies_folder_ is set.
void StartNotices::dismiss() {
  std::lock_guard g(mutex_);
  library_.reset();
  copies_folder_.reset();
  gone_ = false;
  preferences_reset_ = false;
  recovered_ = 0;
}

nlohmann::ordered_json StartNotices::to_json() const {
  std::lock_guard g(mutex_);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A vanished library outranks whatever its opening reported, and also hides the kept copies.
  if (gone_) {
    out["library"] = {{"outcome", "gone"}};
  } else if (!library_) {
    out["library"] = nullptr;
  } else if (*library_ == store::LibraryOutcome::set_aside) {
    out["library"] = {{"outcome", "set_aside"}};
  } else if (*library_ == store::LibraryOutcome::newer) {
    out["library"] = {{"outcome", "newer"}};
  } else if (*library_ == store::LibraryOutcome::not_migrated) {
    out["library"] = {{"outcome", "not_migrated"}};
  } else {
    // Takes every remaining outcome; opened cannot arrive here, since library() stores no outcome
    // for it.
    out["library"] = {{"outcome", "unavailable"}, {"problem", problem_name(problem_)}, {"set_aside", moved_}};
  }
  if (copies_folder_ && out["library"].is_object() && !gone_)
    out["library"]["copies_kept"] = {{"megabytes", copies_megabytes_}, {"folder", *copies_folder_}};
  out["preferences_reset"] = preferences_reset_;
  out["recovered"] = recovered_;
  return out;
}

}  // namespace brunq::core
