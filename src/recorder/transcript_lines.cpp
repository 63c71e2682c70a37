/*
 * Keeps a recording's accepted lines twice: in a list in acceptance order, and as copies in a
 * per-channel index sorted by start time. Adding and removing must change both together, or window
 * lookups would return lines the list no longer has. The rest turns a line into its stored record,
 * with seconds made whole milliseconds, and that record into JSON.
 */
#include "recorder/transcript_lines.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>

namespace brunq::recorder {

double effective_end(const TranscriptLine& line) {
  if (std::isnan(line.start)) return line.end;
  if (std::isnan(line.end)) return line.start;
  return std::max(line.start, line.end);
}

namespace {

LineIndex* index_of(TranscriptHistory& history, ChannelKind channel) {
  if (channel == ChannelKind::Microphone) return &history.microphone_index;
  if (channel == ChannelKind::System) return &history.system_index;
  return nullptr;
}

}  // namespace

void add_line(TranscriptHistory& history, TranscriptLine line) {
  // The counter is not lowered on removal, so an order number is not reused.
  const std::uint64_t order = history.added++;
  if (LineIndex* index = index_of(history, line.channel); index && !std::isnan(line.start)) {
    const double length = effective_end(line) - line.start;
    if (length > index->longest) index->longest = length;
    // The index takes a copy, so this must come before the line is moved into the list.
    index->by_start.emplace(line.start, LineIndex::Entry{order, line});
  }
  history.lines.push_back(std::move(line));
}

void remove_line(TranscriptHistory& history, const std::string& id) {
  const auto found = std::find_if(history.lines.rbegin(), history.lines.rend(),
                                  [&](const TranscriptLine& l) { return l.id == id; });
  if (found == history.lines.rend()) return;
  // The index goes first, because `found` points into the list and the erase below invalidates it.
  // `longest` is not lowered: it stays an upper bound, which only widens later scans.
  if (LineIndex* index = index_of(history, found->channel); index && !std::isnan(found->start)) {
    auto [first, last] = index->by_start.equal_range(found->start);
    for (auto it = first; it != last; ++it) {
      if (it->second.line.id == id) {
        index->by_start.erase(it);
        break;
      }
    }
  }
  // A reverse iterator's base() is one element past the one it names, so stepping once more gives
  // the line itself.
  history.lines.erase(std::next(found).base());
}

std::vector<const TranscriptLine*> lines_near(const TranscriptHistory& history, ChannelKind channel, double from,
                                              double to) {
  const LineIndex& index = channel == ChannelKind::Microphone ? history.microphone_index : history.system_index;
  std::vector<const LineIndex::Entry*> near;
  // A time that is not a number is in no window (every comparison with it is false).
  if (std::isnan(from) || std::isnan(to)) return {};
  // A line that starts before from - longest ends before `from` too; an endless line leaves no such bound.
  const double earliest = std::isinf(index.longest) ? -std::numeric_limits<double>::infinity() : from - index.longest;
  for (auto it = index.by_start.lower_bound(earliest); it != index.by_start.end() && it->first <= to; ++it) {
    // With longest 4 and from 10 the scan starts at 6, so a line from 7 to 8 is visited and
    // dropped here.
    if (effective_end(it->second.line) >= from) near.push_back(&it->second);
  }
  std::sort(near.begin(), near.end(), [](const auto* a, const auto* b) { return a->order < b->order; });
  std::vector<const TranscriptLine*> lines;
  lines.reserve(near.size());
  // The pointers lead into the index, and each holds until its line is removed.
  for (const auto* entry : near) lines.push_back(&entry->line);
  return lines;
}

std::uint64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  const double ms = seconds * 1000.0;
  // 2^64: the first value an unsigned 64-bit integer cannot hold.
  constexpr double kBeyond = 18446744073709551616.0;
  // Casting a double that the integer type cannot hold is undefined behaviour, hence the clamp. In
  // range, 1.2345 s becomes 1234.
  if (ms >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

SegmentRecord segment_record_from_line(const TranscriptLine& line) {
  SegmentRecord record;
  record.id = line.id;
  record.text = line.text;
  record.language = line.language;
  record.start_ms = seconds_to_ms(line.start);
  // A line with start 5.0 and end 4.2 gets 5000 for both.
  record.end_ms = seconds_to_ms(effective_end(line));
  record.channel = line.channel;
  return record;
}

nlohmann::json segment_json(const SegmentRecord& record) {
  // nlohmann::json keeps its keys in a std::map: written in byte order of the key.
  nlohmann::json j = nlohmann::json::object();
  j["client_id"] = record.id;
  j["start_ms"] = record.start_ms;
  j["end_ms"] = record.end_ms;
  j["text"] = record.text;
  j["channel"] = transcription::channel_name(record.channel);
  j["language"] = record.language ? nlohmann::json(*record.language) : nlohmann::json(nullptr);
  return j;
}

}  // namespace brunq::recorder
