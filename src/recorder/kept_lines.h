// The lines of a recording that keeps no library (none could be opened, or its file went from under the
// program), kept in the small file "recording-lines.json" beside the marker, so that the next launch can send
// every line a crash cut off. The file is a journal: its first line is the lines as they were when it was
// written whole, {"lines": [line, …], "meeting_id"} (each line as the library stores it), and every later line
// one change, {"id", "line": line or null for a removal}. A file an older build wrote holds only the first
// line, without its line break.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/store.h"

namespace brunq::recorder {

inline constexpr std::string_view kKeptLinesFileName = "recording-lines.json";
// A "recording-lines.json" that cannot be read at all (its first line is not the lines' object) is moved to
// "recording-lines-unreadable-{ms}.json" beside it by the marker's finish.
inline constexpr std::string_view kKeptLinesSetAsidePrefix = "recording-lines-unreadable-";
inline constexpr std::string_view kKeptLinesSetAsideSuffix = ".json";

// "recording-lines.json" in the marker's folder.
std::filesystem::path kept_lines_path(const std::filesystem::path& marker);

// One recording's kept lines, in the order they were stored. The file is written whole (in one step) at the
// first change, at a seed, and after a change that could not be written or a file that went from under it;
// every other change is one record appended, so that a change costs the same however many lines there are.
// A change is readable from the file once `change` has returned, a process killed at any moment included (a
// torn last record is that of a change that had not returned). A change that cannot be written stays in memory
// and goes with the next one.
class KeptLines {
 public:
  KeptLines(std::filesystem::path file, std::string meeting_id);
  ~KeptLines();
  KeptLines(const KeptLines&) = delete;
  KeptLines& operator=(const KeptLines&) = delete;

  // Starts again from these lines (what a library held), and writes them.
  void seed(std::vector<store::StoredSegment> lines);
  // The line's row written (replacing one of that id), or, with none, removed.
  void change(const std::string& id, const std::optional<store::StoredSegment>& row);

 private:
  void write_whole_locked();
  bool append_locked(const std::string& record);

  std::mutex mutex_;
  std::filesystem::path file_;
  std::string meeting_id_;
  std::vector<store::StoredSegment> lines_;
  int fd_ = -1;  // the file, open for appending; -1: the next change writes it whole
};

// What a kept-lines file holds: the meeting it names and its lines with every complete change applied.
struct KeptLinesFile {
  std::string meeting_id;
  std::vector<store::StoredSegment> lines;
  bool damaged = false;  // read, but its first line is not the lines' object: no lines
  std::size_t damaged_records = 0;  // changes passed over with whole records after them (a torn tail is not one)
};

// The file's content: empty (no meeting) when it is missing; the error when it cannot be read now.
std::expected<KeptLinesFile, std::error_code> read_kept_lines_file(const std::filesystem::path& file);

// The lines kept for `meeting_id`: none when the file is missing, names another meeting or is damaged; the
// error when it cannot be read now.
std::expected<std::vector<store::StoredSegment>, std::error_code> read_kept_lines(const std::filesystem::path& file,
                                                                                 std::string_view meeting_id);

// Removes the file when it holds `meeting_id`'s lines; failures are ignored.
void clear_kept_lines_of(const std::filesystem::path& file, std::string_view meeting_id);

}  // namespace brunq::recorder
