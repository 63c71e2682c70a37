// The finished record: what a finish tells the service about a meeting, kept in the small JSON file
// "finished.json" beside the marker from before the first request until the library row says completed. A
// launch that finds the meeting unfinished (the row could not be marked, or the process died mid-finish)
// finishes it from here: with the end that was sent, never with fewer lines than the service got, and without
// starting its notes a second time.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/store.h"

namespace brunq::recorder {

inline constexpr std::string_view kFinishedFileName = "finished.json";
// A "finished.json" that was read but holds no entries (damage) is moved to "finished-unreadable-{ms}.json"
// beside it. Entries such a copy holds that can be read still count, and come back into the file at its next
// write.
inline constexpr std::string_view kFinishedSetAsidePrefix = "finished-unreadable-";
inline constexpr std::string_view kFinishedSetAsideSuffix = ".json";

// One meeting's entry: {"ended_at", "lines", "notes", "done"}, with "sent" and "unstored" when set.
struct FinishedEntry {
  std::string ended_at;     // the end sent to the service
  std::uint64_t lines = 0;  // the lines the "/segments" post carries
  bool notes = false;       // its notes are still to be started (false from just before the request on)
  bool done = false;        // the service has everything: only the row is left to mark
  bool sent = false;        // the "/segments" post went through (set after its answer)
  // The lines the finish had that the library does not hold, kept so that a later finish can send them and the
  // library gets them once it takes them.
  std::vector<store::StoredSegment> unstored;
  bool operator==(const FinishedEntry&) const = default;
};

// The entries of one file ({"<meeting id>": entry}), read and written whole under one lock. An entry that
// cannot be read reads as none. A damaged file is moved aside before the next write; a file that cannot be
// read now (a reason that may pass) is never replaced: the write fails and waits. A change that cannot be
// written is kept in memory, answered by `find`, and written with the next change or `flush`.
class FinishedRecords {
 public:
  explicit FinishedRecords(std::filesystem::path file) : file_(std::move(file)) {}

  // The meeting's entry, else none; the error when the file cannot be read now, so that nothing is decided on
  // an entry that may be there.
  std::expected<std::optional<FinishedEntry>, std::error_code> find(const std::string& meeting_id);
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

// Moves a small records file beside the marker that was read but is damaged to "{prefix}{ms}{suffix}" beside
// it, so that what writes it next keeps its bytes, with a warning; older copies go but the newest few and those
// `keep` holds on to. False (with a warning) when it could not be moved.
bool set_aside_damaged_file(const std::filesystem::path& file, std::string_view prefix, std::string_view suffix,
                            const std::function<bool(const std::filesystem::path&)>& keep = {});

// The JSON object a small records file beside the marker holds: an empty object when the file is missing, null
// when it was read but holds no object (damage), the error when it cannot be read now.
std::expected<nlohmann::json, std::error_code> read_json_object(const std::filesystem::path& file);

// A line as the records keep it: {"id", "start_ms", "end_ms", "text", "channel", "language", "speaker_name",
// "voice"}, null for what it lacks; and back, none for anything else.
nlohmann::json stored_line_json(const store::StoredSegment& s);
std::optional<store::StoredSegment> stored_line_from(const nlohmann::json& j);

// Writes the lines a finish kept beside the library (`unstored`: a full disk refused them) into it; true once the
// library holds them all (at once for none).
bool store_unstored_lines(store::Store& library, std::string_view meeting_id,
                          const std::vector<store::StoredSegment>& lines);

// The process's records, in the application data folder.
FinishedRecords& finished_records();

}  // namespace brunq::recorder
