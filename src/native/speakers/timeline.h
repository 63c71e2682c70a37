// Who talked when in a browser meeting: the timeline the speakers watcher writes during a recording, and the
// pure functions the recording session uses to read it (name comparison, span arithmetic, the speaker of a
// stretch of transcript).
//
// Times are seconds since the recording's start instant. Nothing here locks: the timeline is shared behind
// one mutex, and `speaker_for_span` (which reads it) runs with that mutex held by its caller.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brunq::native::speakers {

// One time interval in seconds. Spans written by the watcher have 0 <= start <= end.
struct Span {
  double start = 0;
  double end = 0;
  bool operator==(const Span&) const = default;
};

using SpanList = std::vector<Span>;

struct SpeakerTimeline {
  // Every participant name seen, in first-seen order, each text once.
  std::vector<std::string> names;
  // When the meeting page showed the local microphone as off.
  SpanList muted;
  // The name the page last marked as the local user's; replaced, never cleared.
  std::optional<std::string> self_name;
  // Per name: when the page showed the participant as talking, and when the participant's tile was shown.
  // Each list is in time order; the maps' iteration order means nothing.
  std::unordered_map<std::string, SpanList> talking;
  std::unordered_map<std::string, SpanList> present;
};

// A name's talking overlap with speech heard on one audio channel only (`a`) and on the other only (`b`).
struct ChannelScore {
  std::string_view name;  // a roster entry's text
  double a = 0;
  double b = 0;
};

// The comparison form of a person's name: full Unicode lower-casing, the Latin-1 accented vowels, ç and ñ
// folded to their ASCII letters, runs of Unicode white space collapsed to one space, none at either end.
std::string normalize_speaker_name(std::string_view name);

// Sorted by start (stable, IEEE total order) and merged: overlapping and touching spans become one. A span
// whose start is NaN is kept on its own; a NaN end never shortens or lengthens the span it merges into.
SpanList merge_spans(SpanList spans);

// The parts of `spans` (merged first) lying at least 0.5 s away from every span of `covered`. Never gives a
// piece of zero length.
SpanList subtract_spans(const SpanList& covered, const SpanList& spans);

// True when some entry for a name other than `name` has b >= 1.0 and b > a.
bool has_other_dominant_speaker(const std::vector<ChannelScore>& entries, std::string_view name);

// The participant who spoke between `start` and `end` (seconds), or none when no one clearly did.
//
// The window is widened by 0.5 s on each side. Without `excluded` names, a speaker is only named when the
// local microphone was muted in the meeting for the whole widened window (less 0.01 s), and every name is a
// candidate; otherwise the candidates are the names not excluded. A candidate is strong when its talking
// overlap with the widened window reaches max(25 % of end - start, 0.3 s). `penalties` (factors, for names
// that may be the local user's voice) lower a strong candidate's rank by factor × widened window, without
// changing whether it is strong. One strong candidate wins; of several, the first wins when the second
// scores under 0.6 × the first. With no strong candidate, the single candidate left is named when the
// timeline holds at least two names. Called with the timeline's lock held.
std::optional<std::string> speaker_for_span(const SpeakerTimeline& timeline, double start, double end,
                                            const std::set<std::string>& excluded,
                                            const std::unordered_map<std::string, double>& penalties);

// Records one sighting in a time-ordered span list: the last span grows to `t` when `s` lies within 0.8 s of
// its end, else (s, t) is appended.
void extend_span(SpanList& spans, double s, double t);

}  // namespace brunq::native::speakers
