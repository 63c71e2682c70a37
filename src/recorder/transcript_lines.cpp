#include "recorder/transcript_lines.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brunq::recorder {

double effective_end(const TranscriptLine& line) {
  if (std::isnan(line.start)) return line.end;
  if (std::isnan(line.end)) return line.start;
  return std::max(line.start, line.end);
}

std::uint64_t seconds_to_ms(double seconds) {
  if (std::isnan(seconds) || seconds <= 0.0) return 0;
  const double ms = seconds * 1000.0;
  // 2^64: the first value an unsigned 64-bit integer cannot hold.
  constexpr double kBeyond = 18446744073709551616.0;
  if (ms >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

SegmentRecord segment_record_from_line(const TranscriptLine& line) {
  SegmentRecord record;
  record.id = line.id;
  record.text = line.text;
  record.language = line.language;
  record.start_ms = seconds_to_ms(line.start);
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
