// What a start has to tell the user once: the library set aside as damaged, of a newer version or out of reach
// this time, the preferences reset after damage, and the meetings a crash had left open that were finished. Setup
// and the recovery task fill it in; the main window reads it (`start_notices`) and the user dismisses it
// (`dismiss_start_notices`), after which a reload of the page shows nothing more of this start.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>

#include "store/library.h"

namespace brunq::core {

// Sent to the main window with the notices whenever they change after setup.
inline constexpr const char* kStartNoticesEvent = "brunq://start-notices";

class StartNotices {
 public:
  // The start's library: only a library set aside or out of reach is news.
  void library(const store::LibraryOpening& opening);
  // The library's file was removed or replaced while the program ran.
  void library_gone();
  void preferences_reset();
  // Adds `count` meetings finished after the program stopped mid-meeting.
  void recovered(std::size_t count);
  void dismiss();

  // {"library": null | {"outcome": "set_aside"} | {"outcome": "newer"} | {"outcome": "not_migrated"} |
  //  {"outcome": "unavailable", "problem":
  //  "busy" | "disk_full" | "io_error" | "no_access" | "other", "set_aside": bool} | {"outcome": "gone"},
  //  "preferences_reset": bool, "recovered": n}
  // ("newer": the library belongs to a newer version of Brunq and was left as it is; "not_migrated": this version
  // cannot update it, so it was kept under another name and a new one started; "gone": its file was removed or
  // replaced while the program ran.)
  // ("set_aside" of an unavailable library: the damaged one was moved, but no new one could be opened.)
  // A library object also holds "copies_kept": {"megabytes": n, "folder": text} when the set-aside copies are over
  // their size limit and those that may hold meetings were kept: the user decides about them.
  nlohmann::ordered_json to_json() const;

 private:
  mutable std::mutex mutex_;
  std::optional<store::LibraryOutcome> library_;
  bool gone_ = false;  // wins over library_: it is the later news
  store::LibraryProblem problem_ = store::LibraryProblem::other;
  bool moved_ = false;
  std::optional<std::string> copies_folder_;  // set-aside copies kept over their limit are there
  std::uintmax_t copies_megabytes_ = 0;
  bool preferences_reset_ = false;
  std::size_t recovered_ = 0;
};

}  // namespace brunq::core
