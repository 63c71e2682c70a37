// The finished record: what a stop tells the service about a meeting it finishes, kept in the small JSON file
// "finished.json" beside the marker from before the first request until the library row says completed. A
// launch that finds the meeting unfinished (the row could not be marked, or the process died mid-finish)
// finishes it from here: with the end that was sent, never with fewer lines than the service got, and without
// starting its notes a second time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brunq::recorder {

inline constexpr std::string_view kFinishedFileName = "finished.json";

// One meeting's entry: {"ended_at", "lines", "notes", "done"}.
struct FinishedEntry {
  std::string ended_at;     // the end sent to the service
  std::uint64_t lines = 0;  // the lines the "/segments" post carried
  bool notes = false;       // its notes are still to be started (false from just before the request on)
  bool done = false;        // the service has everything: only the row is left to mark
  bool operator==(const FinishedEntry&) const = default;
};

// The entries of one file ({"<meeting id>": entry}), read and written whole under one lock. An unreadable file
// or entry reads as none.
class FinishedRecords {
 public:
  explicit FinishedRecords(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<FinishedEntry> find(const std::string& meeting_id);
  // Writes the entry, replacing the file in one step; false when it could not be written.
  bool put(const std::string& meeting_id, const FinishedEntry& entry);
  // The file goes with its last entry; failures are ignored.
  void remove(const std::string& meeting_id);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

// The process's records, in the application data folder.
FinishedRecords& finished_records();

}  // namespace brunq::recorder
