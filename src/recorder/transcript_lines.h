// The records of a recording's transcript: the in-memory line and its history, the actions decided for a
// line, and the stored form of an accepted line with its JSON shape.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transcription/channel_kind.h"

namespace brunq::recorder {

using transcription::ChannelKind;

// An accepted (or, for echo checks, candidate) final line. Times are seconds since the recording started.
struct TranscriptLine {
  std::string id;  // a lower-case UUIDv4; empty for a candidate and for the system interim
  std::string text;  // trimmed; never empty for an accepted line
  std::optional<std::string> language;
  double start = 0.0;
  double end = 0.0;
  ChannelKind channel = ChannelKind::Microphone;
  bool operator==(const TranscriptLine&) const = default;
};

// The larger of start and end; when one of them is NaN, the other.
double effective_end(const TranscriptLine& line);

// A microphone line held back while a system interim line was pending, with the session task's clock then.
struct HeldLine {
  TranscriptLine line;
  double held_at = 0.0;
};

// The accepted lines of one channel by start time, so that the checks that look only at the lines around a moment
// do not walk the whole transcript. A line whose start is not a number is left out: no time window holds it.
struct LineIndex {
  struct Entry {
    std::uint64_t order = 0;  // acceptance order
    TranscriptLine line;
  };
  std::multimap<double, Entry> by_start;
  double longest = 0.0;  // the largest effective end - start of a line indexed so far
};

// The session task's transcript. Lines come and go through add_line and remove_line, which keep the indexes.
struct TranscriptHistory {
  std::vector<TranscriptLine> lines;  // every accepted final line, in acceptance order, less retracted ones
  std::vector<HeldLine> held;         // in the order held
  std::optional<TranscriptLine> system_interim;  // the last interim System line with text
  LineIndex microphone_index;
  LineIndex system_index;
  std::uint64_t added = 0;  // lines added so far
};

// Appends an accepted line (and indexes a Microphone or System one).
void add_line(TranscriptHistory& history, TranscriptLine line);
// Takes the line with this id out of the history; the latest lines are looked at first.
void remove_line(TranscriptHistory& history, const std::string& id);
// The lines of `channel` (Microphone or System) whose start is at most `to` and whose effective end is at least
// `from`, in acceptance order.
std::vector<const TranscriptLine*> lines_near(const TranscriptHistory& history, ChannelKind channel, double from,
                                              double to);

// The steps decided for a line, applied in order.
struct ShowAction {  // one "brunq://transcript" event
  ChannelKind channel = ChannelKind::Microphone;
  bool is_final = false;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::string> id;
  std::optional<std::string> speaker;
  std::string text;
  bool operator==(const ShowAction&) const = default;
};
struct RetractAction {  // one "brunq://transcript-remove" event
  std::string id;
  bool operator==(const RetractAction&) const = default;
};
struct PersistAction {  // the row written and the record queued for the live transcript
  TranscriptLine line;
  bool operator==(const PersistAction&) const = default;
};
struct DeleteAction {  // the row deleted and the line withdrawn from the live transcript
  std::string id;
  bool operator==(const DeleteAction&) const = default;
};
using TranscriptAction = std::variant<ShowAction, RetractAction, PersistAction, DeleteAction>;

// The stored form of an accepted line: a row of the live queue, of the session's result and of the final
// transcript. Positions are milliseconds since the recording started; end_ms is never less than start_ms.
struct SegmentRecord {
  std::string id;
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> voice;  // a room line's provider voice ("s1"); never part of the JSON form
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  ChannelKind channel = ChannelKind::Microphone;
  bool operator==(const SegmentRecord&) const = default;
};

// Seconds to whole milliseconds: below 0 counts as 0, truncated toward zero, beyond the range the largest
// value, NaN 0.
std::uint64_t seconds_to_ms(double seconds);

// id, text, language and channel copied; no voice; start_ms from start, end_ms from the effective end.
SegmentRecord segment_record_from_line(const TranscriptLine& line);

// {"channel", "client_id", "end_ms", "language" (null when none), "start_ms", "text"}: keys in byte order.
nlohmann::json segment_json(const SegmentRecord& record);

}  // namespace brunq::recorder
