#include "recorder/finished_record.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

json read_all(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) return json::object();
  json parsed = json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

bool write_all(const std::filesystem::path& file, const json& entries) {
  std::error_code ignored;
  if (entries.empty()) {
    std::filesystem::remove(file, ignored);
    return true;
  }
  std::filesystem::create_directories(file.parent_path(), ignored);
  return base::write_file_atomic(file, entries.dump(-1, ' ', false, json::error_handler_t::replace)).has_value();
}

std::optional<FinishedEntry> entry_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto ended = j.find("ended_at");
  auto lines = j.find("lines");
  auto notes = j.find("notes");
  auto done = j.find("done");
  if (ended == j.end() || !ended->is_string() || lines == j.end() || !lines->is_number_unsigned() ||
      notes == j.end() || !notes->is_boolean() || done == j.end() || !done->is_boolean())
    return std::nullopt;
  return FinishedEntry{ended->get<std::string>(), lines->get<std::uint64_t>(), notes->get<bool>(), done->get<bool>()};
}

}  // namespace

std::optional<FinishedEntry> FinishedRecords::find(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  const json entries = read_all(file_);
  auto it = entries.find(meeting_id);
  if (it == entries.end()) return std::nullopt;
  return entry_from(*it);
}

bool FinishedRecords::put(const std::string& meeting_id, const FinishedEntry& entry) {
  std::lock_guard g(mutex_);
  json entries = read_all(file_);
  entries[meeting_id] = {
      {"ended_at", entry.ended_at}, {"lines", entry.lines}, {"notes", entry.notes}, {"done", entry.done}};
  return write_all(file_, entries);
}

void FinishedRecords::remove(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  json entries = read_all(file_);
  if (entries.erase(meeting_id) == 0) return;
  (void)write_all(file_, entries);
}

FinishedRecords& finished_records() {
  static FinishedRecords records(base::app_data_dir() / kFinishedFileName);
  return records;
}

}  // namespace brunq::recorder
