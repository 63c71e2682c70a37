// The finished record: what a finish tells the service about a meeting, kept in the small JSON file
// "finished.json" beside the marker from before the first request until the library row says completed. A
// launch that finds the meeting unfinished (the row could not be marked, or the process died mid-finish)
// finishes it from here: with the end that was sent, never with fewer lines than the service got, and without
// starting its notes a second time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brunq::recorder {

inline constexpr std::string_view kFinishedFileName = "finished.json";
// A "finished.json" that could not be read is moved to "finished-unreadable-{ms}.json" beside it.
inline constexpr std::string_view kFinishedSetAsidePrefix = "finished-unreadable-";
inline constexpr std::string_view kFinishedSetAsideSuffix = ".json";

// One meeting's entry: {"ended_at", "lines", "notes", "done"}, with "sent" and "unstored" when set.
struct FinishedEntry {
  std::string ended_at;     // the end sent to the service
  std::uint64_t lines = 0;  // the lines the "/segments" post carries
  bool notes = false;       // its notes are still to be started (false from just before the request on)
  bool done = false;        // the service has everything: only the row is left to mark
  bool sent = false;        // the "/segments" post went through (set after its answer)
  // The lines the finish had that the library does not hold, kept so that a later finish can send them.
  std::vector<store::StoredSegment> unstored;
  bool operator==(const FinishedEntry&) const = default;
};

// The entries of one file ({"<meeting id>": entry}), read and written whole under one lock. An entry that
// cannot be read reads as none. A file that cannot be read is moved aside before the next write, never
// replaced by one with less. A change that cannot be written is kept in memory, answered by `find`, and
// written with the next change or `flush`.
class FinishedRecords {
 public:
  explicit FinishedRecords(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<FinishedEntry> find(const std::string& meeting_id);
  // Writes the entry, replacing the file in one step; false when it could not be written (it is kept in
  // memory then).
  bool put(const std::string& meeting_id, const FinishedEntry& entry);
  // The entry goes, and the file with its last entry; a failure keeps the removal in memory.
  void remove(const std::string& meeting_id);
  // Writes the changes kept in memory; true when none is left.
  bool flush();

 private:
  bool write_locked();

  std::mutex mutex_;
  std::filesystem::path file_;
  std::map<std::string, std::optional<FinishedEntry>> unwritten_;  // none: a removal
};

// The process's records, in the application data folder.
FinishedRecords& finished_records();

}  // namespace brunq::recorder
