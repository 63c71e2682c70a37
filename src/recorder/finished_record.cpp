#include "recorder/finished_record.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "recorder/log_targets.h"
#include "store/set_aside.h"

namespace brunq::recorder {

using nlohmann::json;

namespace {

// Why a file's entries could not be had: it could not be read now (`error`: a reason that may pass, too many
// open files, an I/O error, a folder in its place), or it was read and holds no object (damage).
struct Unreadable {
  std::error_code error;  // none: damaged
  bool damaged() const { return !error; }
};

// The file's entries (a missing file is empty).
std::expected<json, Unreadable> read_entries(const std::filesystem::path& file) {
  auto read = read_json_object(file);
  if (!read) return std::unexpected(Unreadable{read.error()});
  if (read->is_null()) return std::unexpected(Unreadable{});
  return std::move(*read);
}

// The set-aside copies beside `file`, oldest first by the time in their names.
std::vector<std::filesystem::path> set_aside_copies(const std::filesystem::path& file) {
  std::map<std::int64_t, std::filesystem::path> copies;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFinishedSetAsidePrefix) || !name.ends_with(kFinishedSetAsideSuffix)) continue;
    const std::string_view ms = std::string_view(name).substr(
        kFinishedSetAsidePrefix.size(), name.size() - kFinishedSetAsidePrefix.size() - kFinishedSetAsideSuffix.size());
    std::int64_t at = 0;
    const auto [end_of_number, failed] = std::from_chars(ms.data(), ms.data() + ms.size(), at);
    if (failed == std::errc() && end_of_number == ms.data() + ms.size()) copies.emplace(at, it->path());
  }
  std::vector<std::filesystem::path> out;
  for (auto& [at, path] : copies) out.push_back(std::move(path));
  return out;
}

// The entries of the set-aside copies that can be read (a copy an earlier build made of a file it could not
// read holds entries of its own), a newer copy's entry before an older one's, and the copies they came from.
struct CopiedEntries {
  json entries = json::object();
  std::vector<std::filesystem::path> copies;
};
CopiedEntries set_aside_entries(const std::filesystem::path& file) {
  CopiedEntries found;
  for (const auto& copy : set_aside_copies(file)) {
    auto entries = read_entries(copy);
    if (!entries || entries->empty()) continue;
    found.entries.update(*entries);  // a newer copy's entry wins
    found.copies.push_back(copy);
  }
  return found;
}

// Moves a file that was read but holds no entries out of the way, so that writing the next entries keeps its
// bytes. Older copies go, except those with entries that can be read.
bool set_aside_damaged(const std::filesystem::path& file) {
  return set_aside_damaged_file(file, kFinishedSetAsidePrefix, kFinishedSetAsideSuffix,
                                [](const std::filesystem::path& copy) {
                                  auto entries = read_entries(copy);
                                  return entries && !entries->empty();
                                });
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

bool set_aside_damaged_file(const std::filesystem::path& file, std::string_view prefix, std::string_view suffix,
                            const std::function<bool(const std::filesystem::path&)>& keep) {
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto aside = file.parent_path() / fmt::format("{}{}{}", prefix, now_ms, suffix);
  std::error_code ec;
  std::filesystem::rename(file, aside, ec);
  if (ec) {
    base::log::warn(log_targets::unfinished, "{} is damaged and couldn't be set aside: {}",
                    file.filename().string(), ec.message());
    return false;
  }
  base::log::warn(log_targets::unfinished, "{} was damaged; kept as {}", file.filename().string(),
                  aside.filename().string());
  store::prune_set_aside(file.parent_path(), prefix, suffix, store::kSetAsideKept, keep);
  return true;
}

std::expected<json, std::error_code> read_json_object(const std::filesystem::path& file) {
  auto text = base::read_file(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory)
      return json::object();
    return std::unexpected(text.error());
  }
  json parsed = json::parse(*text, nullptr, false);
  return parsed.is_object() ? parsed : json();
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

bool FinishedRecords::write_locked() {
  if (unwritten_.empty()) return true;
  std::expected<json, Unreadable> read = read_entries(file_);
  if (!read && !read.error().damaged()) {
    // Writing now would replace entries that could not be read: the changes wait for the next write.
    base::log::warn(log_targets::unfinished, "{} couldn't be read; its changes wait: {}", file_.filename().string(),
                    read.error().error.message());
    return false;
  }
  if (!read && !set_aside_damaged(file_)) return false;
  const json before = read ? *read : json();
  json entries = read ? std::move(*read) : json::object();
  // Entries of set-aside copies come home: the file holds them from now on, and the copies can go.
  const CopiedEntries copied = set_aside_entries(file_);
  for (const auto& [id, entry] : copied.entries.items())
    if (!entries.contains(id)) entries[id] = entry;
  for (const auto& [id, entry] : unwritten_) {
    if (entry) {
      entries[id] = entry_json(*entry);
    } else {
      entries.erase(id);
    }
  }
  if (entries != before && !write_entries(file_, entries)) return false;
  for (const auto& copy : copied.copies) base::remove_quietly(copy);
  unwritten_.clear();
  return true;
}

std::expected<std::optional<FinishedEntry>, std::error_code> FinishedRecords::find(const std::string& meeting_id) {
  std::lock_guard g(mutex_);
  if (auto kept = unwritten_.find(meeting_id); kept != unwritten_.end()) return kept->second;
  std::expected<json, Unreadable> entries = read_entries(file_);
  if (!entries && !entries.error().damaged()) return std::unexpected(entries.error().error);
  if (entries) {
    if (auto it = entries->find(meeting_id); it != entries->end()) return entry_from(*it);
  }
  const CopiedEntries copied = set_aside_entries(file_);
  if (auto it = copied.entries.find(meeting_id); it != copied.entries.end()) return entry_from(*it);
  return std::nullopt;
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

bool store_unstored_lines(store::Store& library, std::string_view meeting_id,
                          const std::vector<store::StoredSegment>& lines) {
  for (const store::StoredSegment& line : lines)
    if (!library.upsert_segment(meeting_id, line)) return false;
  return true;
}

FinishedRecords& finished_records() {
  static FinishedRecords records(base::app_data_dir() / kFinishedFileName);
  return records;
}

}  // namespace brunq::recorder
