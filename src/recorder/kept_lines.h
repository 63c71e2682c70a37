// The lines of a recording that keeps no library (none could be opened, or its file went from under the
// program), kept in the small JSON file "recording-lines.json" beside the marker, so that the next launch can
// send every line a crash cut off: {"meeting_id", "lines": [line, …]}, each line as the library stores it.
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

// "recording-lines.json" in the marker's folder.
std::filesystem::path kept_lines_path(const std::filesystem::path& marker);

// One recording's kept lines, in the order they were stored. Each change rewrites the file whole in one step;
// a change that cannot be written stays in memory and goes with the next one.
class KeptLines {
 public:
  KeptLines(std::filesystem::path file, std::string meeting_id);

  // Starts again from these lines (what a library held), and writes them.
  void seed(std::vector<store::StoredSegment> lines);
  // The line's row written (replacing one of that id), or, with none, removed.
  void change(const std::string& id, const std::optional<store::StoredSegment>& row);

 private:
  void write_locked();

  std::mutex mutex_;
  std::filesystem::path file_;
  std::string meeting_id_;
  std::vector<store::StoredSegment> lines_;
};

// The lines kept for `meeting_id`: none when the file is missing, names another meeting or holds no lines
// object; the error when it cannot be read now.
std::expected<std::vector<store::StoredSegment>, std::error_code> read_kept_lines(const std::filesystem::path& file,
                                                                                 std::string_view meeting_id);

// Removes the file when it holds `meeting_id`'s lines; failures are ignored.
void clear_kept_lines_of(const std::filesystem::path& file, std::string_view meeting_id);

}  // namespace brunq::recorder
