/*
 * Keeps a recording's lines in memory, mirrors changes to a journal on disk, and rebuilds the
 * lines from it later. A change goes to the list in memory first and is then appended as one
 * record through an open descriptor; with no descriptor, or a file that was unlinked, the entire
 * list is written and the descriptor opened anew. Reading takes the starting list from the first
 * line and replays the later records over it with the function the writer uses.
 */
#include "recorder/kept_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "recorder/finished_record.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

// One value must stay on one line, since the reader splits the file at line breaks; dump escapes
// those inside strings. Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Applies one change to `lines`: the row replaces the line of its id, or comes last; none removes the line.
void apply_change(std::vector<store::StoredSegment>& lines, const std::string& id,
                  const std::optional<store::StoredSegment>& row) {
  auto it = std::find_if(lines.begin(), lines.end(), [&](const store::StoredSegment& l) { return l.id == id; });
  if (!row) {
    if (it != lines.end()) lines.erase(it);
  } else if (it != lines.end()) {
    *it = *row;
  } else {
    lines.push_back(*row);
  }
}

// One appended record, applied; false when it is not a whole record (torn, or damaged).
bool apply_record(std::vector<store::StoredSegment>& lines, std::string_view text) {
  const json record = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return false;
  auto id = record.find("id");
  auto line = record.find("line");
  // A record without "line" is refused, not taken as a removal: only an explicit null removes.
  if (id == record.end() || !id->is_string() || line == record.end()) return false;
  if (line->is_null()) {
    apply_change(lines, id->get<std::string>(), std::nullopt);
    return true;
  }
  auto row = stored_line_from(*line);
  if (!row || row->id != id->get_ref<const std::string&>()) return false;
  apply_change(lines, row->id, row);
  return true;
}

}  // namespace

std::filesystem::path kept_lines_path(const std::filesystem::path& marker) {
  return marker.parent_path() / kKeptLinesFileName;
}

KeptLines::KeptLines(std::filesystem::path file, std::string meeting_id)
    : file_(std::move(file)), meeting_id_(std::move(meeting_id)) {}

KeptLines::~KeptLines() {
  if (fd_ >= 0) ::close(fd_);
}

void KeptLines::seed(std::vector<store::StoredSegment> lines) {
  std::lock_guard g(mutex_);
  lines_ = std::move(lines);
  write_whole_locked();
}

// A row must carry the same id as `id`: a record whose two ids differ is passed over when the file
// is read.
void KeptLines::change(const std::string& id, const std::optional<store::StoredSegment>& row) {
  std::lock_guard g(mutex_);
  apply_change(lines_, id, row);
  if (fd_ < 0) {
    write_whole_locked();
    return;
  }
  const json record = {{"id", id}, {"line", row ? stored_line_json(*row) : json(nullptr)}};
  if (!append_locked(compact(record) + "\n")) write_whole_locked();
}

// False asks the caller to write the file whole. True means only that no such write should follow
// now: it is also the answer after a failed write.
bool KeptLines::append_locked(const std::string& record) {
  // A file removed or replaced under the program would take the appended change with it: it is written whole
  // again instead.
  struct stat st{};
  // The link count drops to 0 once the file is deleted or another is renamed over it, while the
  // open descriptor still accepts writes.
  if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  std::string_view left = record;
  while (!left.empty()) {
    const ssize_t n = ::write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
      base::log::warn(log_targets::recorder, "meeting {}: couldn't keep a line change beside the marker: {}",
                      meeting_id_, ec.message());
      // The change stays in memory; the next one writes the file whole, a torn record left here with it.
      ::close(fd_);
      fd_ = -1;
      return true;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Needs `mutex_` held. The old descriptor goes first: after the replacement it would still point
// at the former file.
void KeptLines::write_whole_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  json lines = json::array();
  for (const auto& line : lines_) lines.push_back(stored_line_json(line));
  const json content = {{"meeting_id", meeting_id_}, {"lines", std::move(lines)}};
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  // The closing line break lets the first appended record start on a line of its own.
  auto written = base::write_file_atomic(file_, compact(content) + "\n");
  if (!written) {
    base::log::warn(log_targets::recorder, "meeting {}: couldn't keep its lines beside the marker: {}", meeting_id_,
                    written.error().message());
    return;
  }
  fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

std::expected<KeptLinesFile, std::error_code> read_kept_lines_file(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
      return KeptLinesFile{};
    return std::unexpected(text.error());
  }
  KeptLinesFile kept;
  const std::string_view all = *text;
  // With no line break the first line ends at the text's size, and the loop below doesn't run.
  const std::size_t first_end = std::min(all.find('\n'), all.size());
  const json head = json::parse(all.substr(0, first_end), nullptr, /*allow_exceptions=*/false);
  auto id = head.is_object() ? head.find("meeting_id") : head.end();
  if (!head.is_object() || id == head.end() || !id->is_string()) {
    kept.damaged = true;
    return kept;
  }
  kept.meeting_id = id->get<std::string>();
  if (auto lines = head.find("lines"); lines != head.end() && lines->is_array()) {
    for (const auto& line : *lines)
      if (auto row = stored_line_from(line)) kept.lines.push_back(std::move(*row));
  }
  // The changes after it, in order. One that is not a whole record is passed over: the last one, torn by a
  // crash or a failed write, is expected; one with records after it is damage, and is told.
  std::size_t damaged_records = 0;
  std::size_t first_damaged_at = 0;
  // For "H\nA\nB", 5 bytes long, `at` goes 2, 4, 6: A spans 2 to 3, B runs from 4 to the end at 5,
  // and 6 stops the loop.
  for (std::size_t at = first_end + 1; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    // Trailing line breaks don't count as a further record, but an empty line between records
    // does, as a damaged one.
    const bool last = all.find_first_not_of('\n', end) == std::string_view::npos;
    if (!apply_record(kept.lines, all.substr(at, end - at)) && !last) {
      if (damaged_records++ == 0) first_damaged_at = at;
      kept.damaged_records = damaged_records;
    }
    at = end + 1;
  }
  if (damaged_records > 0)
    base::log::warn(log_targets::recorder,
                    "{}: {} damaged line change(s) passed over, the first at byte {}; the lines read may be out of "
                    "date",
                    file.filename().string(), damaged_records, first_damaged_at);
  return kept;
}

std::expected<std::vector<store::StoredSegment>, std::error_code> read_kept_lines(const std::filesystem::path& file,
                                                                                 std::string_view meeting_id) {
  auto kept = read_kept_lines_file(file);
  if (!kept) return std::unexpected(kept.error());
  // Both cases answer an empty list, not an error, so a caller can't tell them from a meeting with
  // no lines.
  if (kept->damaged || kept->meeting_id != meeting_id) return std::vector<store::StoredSegment>{};
  return std::move(kept->lines);
}

void clear_kept_lines_of(const std::filesystem::path& file, std::string_view meeting_id) {
  auto kept = read_kept_lines_file(file);
  // Reading comes first so that another meeting's lines, or a damaged file, are left in place.
  if (kept && !kept->damaged && kept->meeting_id == meeting_id) base::remove_quietly(file);
}

}  // namespace brunq::recorder
