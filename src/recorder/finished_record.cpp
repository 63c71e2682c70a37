#include "recorder/finished_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "recorder/log_targets.h"
#include "store/set_aside.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

// The file's entries; none when the file is there but cannot be read as an object (a missing file is empty).
std::optional<json> read_entries(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
      return json::object();
    return std::nullopt;
  }
  json parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// Moves an unreadable file out of the way, so that writing the next entries keeps what it held.
bool set_aside_unreadable(const std::filesystem::path& file) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto aside =
      file.parent_path() / fmt::format("{}{}{}", kFinishedSetAsidePrefix, now_ms, kFinishedSetAsideSuffix);
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    base::log::warn(log_targets::unfinished, "{} is unreadable and couldn't be set aside: {}",
                    file.filename().string(), ec.message());
    return false;
  }
  base::log::warn(log_targets::unfinished, "{} was unreadable; kept as {}", file.filename().string(),
                  aside.filename().string());
  store::prune_set_aside(file.parent_path(), kFinishedSetAsidePrefix, kFinishedSetAsideSuffix);
  return true;
}

bool write_entries(const std::filesystem::path& file, const json& entries) {
  std::error_code ignored;
  if (entries.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return !ec;
  }
  std::filesystem::create_directories(file.parent_path(), ignored);
  return base::write_file_atomic(file, entries.dump(-1, ' ', false, json::error_handler_t::replace)).has_value();
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<std::string> text_or_none(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json stored_line_json(const store::StoredSegment& s) {
  return {{"id", s.id},
          {"start_ms", s.start_ms},
          {"end_ms", s.end_ms},
          {"text", s.text},
          {"channel", s.channel},
          {"language", text_or_null(s.language)},
          {"speaker_name", text_or_null(s.speaker_name)},
          {"voice", text_or_null(s.voice)}};
}

std::optional<store::StoredSegment> stored_line_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = text_or_none(j, "id");
  auto text = text_or_none(j, "text");
  auto channel = text_or_none(j, "channel");
  auto start = j.find("start_ms");
  auto end = j.find("end_ms");
  if (!id || !text || !channel || start == j.end() || !start->is_number_integer() || end == j.end() ||
      !end->is_number_integer())
    return std::nullopt;
  return store::StoredSegment{*id,      start->get<std::int64_t>(),  end->get<std::int64_t>(),
                              *text,    *channel,                    text_or_none(j, "language"),
                              text_or_none(j, "speaker_name"), text_or_none(j, "voice")};
}

json entry_json(const FinishedEntry& entry) {
  json j = {{"ended_at", entry.ended_at}, {"lines", entry.lines}, {"notes", entry.notes}, {"done", entry.done}};
  if (entry.sent) j["sent"] = true;
  if (!entry.unstored.empty()) {
    json lines = json::array();
    for (const auto& s : entry.unstored) lines.push_back(stored_line_json(s));
    j["unstored"] = std::move(lines);
  }
  return j;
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
  FinishedEntry entry{ended->get<std::string>(), lines->get<std::uint64_t>(), notes->get<bool>(), done->get<bool>()};
  // Without "sent" nothing says the lines went through: a finish checks what the service holds.
  if (auto sent = j.find("sent"); sent != j.end() && sent->is_boolean()) entry.sent = sent->get<bool>();
  if (auto unstored = j.find("unstored"); unstored != j.end() && unstored->is_array()) {
    for (const auto& s : *unstored)
      if (auto segment = stored_line_from(s)) entry.unstored.push_back(std::move(*segment));
  }
  return entry;
}

}  // namespace

bool FinishedRecords::write_locked() {
  if (unwritten_.empty()) return true;
  std::optional<json> entries = read_entries(file_);
  const std::optional<json> before = entries;
  if (!entries) {
    if (!set_aside_unreadable(file_)) return false;
    entries = json::object();
  }
  for (const auto& [id, entry] : unwritten_) {
    if (entry) {
      (*entries)[id] = entry_json(*entry);
    } else {
      entries->erase(id);
    }
  }
  if (entries != before && !write_entries(file_, *entries)) return false;
  unwritten_.clear();
  return true;
}

std::optional<FinishedEntry> FinishedRecords::find(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  if (auto kept = unwritten_.find(meeting_id); kept != unwritten_.end()) return kept->second;
  const std::optional<json> entries = read_entries(file_);
  if (!entries) return std::nullopt;
  auto it = entries->find(meeting_id);
  if (it == entries->end()) return std::nullopt;
  return entry_from(*it);
}

bool FinishedRecords::put(const std::string& meeting_id, const FinishedEntry& entry) {
  std::lock_guard g(mutex_);
  unwritten_[meeting_id] = entry;
  return write_locked();
}

void FinishedRecords::remove(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  unwritten_[meeting_id] = std::nullopt;
  (void)write_locked();
}

bool FinishedRecords::flush() {
  std::lock_guard g(mutex_);
  return write_locked();
}

FinishedRecords& finished_records() {
  static FinishedRecords records(base::app_data_dir() / kFinishedFileName);
  return records;
}

}  // namespace brunq::recorder
