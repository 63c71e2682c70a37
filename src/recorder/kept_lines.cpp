#include "recorder/kept_lines.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "recorder/finished_record.h"
#include "recorder/log_targets.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

bool names_meeting(const json& content, std::string_view meeting_id) {
  auto id = content.find("meeting_id");
  return id != content.end() && id->is_string() && id->get_ref<const std::string&>() == meeting_id;
}

}  // namespace

std::filesystem::path kept_lines_path(const std::filesystem::path& marker) {
  return marker.parent_path() / kKeptLinesFileName;
}

KeptLines::KeptLines(std::filesystem::path file, std::string meeting_id)
    : file_(std::move(file)), meeting_id_(std::move(meeting_id)) {}

void KeptLines::seed(std::vector<store::StoredSegment> lines) {
  std::lock_guard g(mutex_);
  lines_ = std::move(lines);
  write_locked();
}

void KeptLines::change(const std::string& id, const std::optional<store::StoredSegment>& row) {
  std::lock_guard g(mutex_);
  auto it = std::find_if(lines_.begin(), lines_.end(), [&](const store::StoredSegment& l) { return l.id == id; });
  if (!row) {
    if (it != lines_.end()) lines_.erase(it);
  } else if (it != lines_.end()) {
    *it = *row;
  } else {
    lines_.push_back(*row);
  }
  write_locked();
}

void KeptLines::write_locked() {
  json lines = json::array();
  for (const auto& line : lines_) lines.push_back(stored_line_json(line));
  const json content = {{"meeting_id", meeting_id_}, {"lines", std::move(lines)}};
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  auto written = base::write_file_atomic(file_, content.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!written)
    base::log::warn(log_targets::recorder, "meeting {}: couldn't keep its lines beside the marker: {}", meeting_id_,
                    written.error().message());
}

std::expected<std::vector<store::StoredSegment>, std::error_code> read_kept_lines(const std::filesystem::path& file,
                                                                                 std::string_view meeting_id) {
  auto content = read_json_object(file);
  if (!content) return std::unexpected(content.error());
  std::vector<store::StoredSegment> lines;
  if (!content->is_object() || !names_meeting(*content, meeting_id)) return lines;
  auto kept = content->find("lines");
  if (kept == content->end() || !kept->is_array()) return lines;
  for (const auto& line : *kept)
    if (auto row = stored_line_from(line)) lines.push_back(std::move(*row));
  return lines;
}

void clear_kept_lines_of(const std::filesystem::path& file, std::string_view meeting_id) {
  auto content = read_json_object(file);
  if (content && content->is_object() && names_meeting(*content, meeting_id)) base::remove_quietly(file);
}

}  // namespace brunq::recorder
