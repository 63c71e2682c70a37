/*
 * Puts speaker names to System lines and works out which listed name is the local participant.
 * Microphone lines are never named here; they only serve as evidence for that choice.
 * live_attribution works line by line and carries the local name and the names already given from
 * call to call in its state. final_attribution goes over all lines in one pass, leaves that state
 * alone and adds penalties for names that are listed or talking while no System line runs. Both
 * hold the timeline's lock until they return, since they read it by reference.
 */
#include "recorder/speaker_attribution.h"

#include <algorithm>
#include <string_view>

namespace brunq::recorder {

namespace speakers = native::speakers;

namespace {

constexpr double kLocalTalkMin = 2.0;      // talking alone on the microphone that makes a candidate
constexpr double kOtherTalkMin = 1.0;      // talking alone on the system channel that confirms it
constexpr double kSpeechWidening = 0.5;    // each side of a System line, for the final penalties
constexpr double kListedOutMin = 30.0;     // listed time outside system speech below which no penalty
constexpr double kPenaltyRatioMin = 0.5;   // talking share of that time from which a penalty applies

// Spans 2-5 and 4-9 give 5 - 4 = 1; spans that only touch, or lie apart, give 0.
double overlap(const speakers::Span& a, const speakers::Span& b) {
  const double d = std::min(a.end, b.end) - std::max(a.start, b.start);
  return d > 0 ? d : 0.0;  // NaN counts as no overlap
}

// The summed overlap of every pair of spans.
double total_overlap(const SpanList& a, const SpanList& b) {
  // Spans that overlap within one list are counted once for each: 0-10 against 2-6 and 4-8 gives
  // 8, though only 6 seconds are covered. Callers that need covered time must merge first.
  double sum = 0;
  for (const auto& x : a)
    for (const auto& y : b) sum += overlap(x, y);
  return sum;
}

double total_length(const SpanList& spans) {
  double sum = 0;
  for (const auto& s : spans) sum += s.end - s.start;
  return sum;
}

// Null when the name has no entry. The pointer leads into the map itself, so it must not be used
// once the timeline's lock is released.
const SpanList* spans_of(const std::unordered_map<std::string, SpanList>& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

bool has_channel(std::span<const TranscriptLine> lines, ChannelKind channel) {
  return std::any_of(lines.begin(), lines.end(), [&](const TranscriptLine& l) { return l.channel == channel; });
}

std::set<std::string> scored_local_speaker(const SpeakerTimeline& timeline, std::span<const TranscriptLine> lines) {
  // The scoring compares names with each other and one channel with the other, so it needs two
  // names and lines on both channels.
  if (timeline.names.size() < 2 || !has_channel(lines, ChannelKind::Microphone) ||
      !has_channel(lines, ChannelKind::System)) {
    return {};
  }
  const SpanList microphone = channel_spans(lines, ChannelKind::Microphone);
  const SpanList system = channel_spans(lines, ChannelKind::System);
  const SpanList microphone_only = speakers::subtract_spans(system, microphone);
  const SpanList system_only = speakers::subtract_spans(microphone, system);

  std::vector<speakers::ChannelScore> scores;
  scores.reserve(timeline.names.size());
  std::vector<const std::string*> candidates;
  for (const auto& name : timeline.names) {
    speakers::ChannelScore score{name, 0.0, 0.0};
    if (const SpanList* talking = spans_of(timeline.talking, name)) {
      score.a = total_overlap(microphone_only, *talking);
      score.b = total_overlap(system_only, *talking);
    }
    // Both tests must hold: 5 seconds against 2 makes a candidate (5 > 4), while 4 against 2 does
    // not.
    if (score.a >= kLocalTalkMin && score.a > 2 * score.b) candidates.push_back(&name);
    scores.push_back(score);
  }
  // With several candidates the evidence is ambiguous, so nobody is taken as local rather than the
  // highest score.
  if (candidates.size() != 1) return {};
  if (!speakers::has_other_dominant_speaker(scores, *candidates.front())) return {};
  return {*candidates.front()};
}

// The speaker `speaker_for_span` gives a line's span.
std::optional<std::string> line_speaker(const SpeakerTimeline& timeline, const TranscriptLine& line,
                                        const std::set<std::string>& local,
                                        const std::unordered_map<std::string, double>& penalties) {
  return speakers::speaker_for_span(timeline, line.start, effective_end(line), local, penalties);
}

}  // namespace

SpanList channel_spans(std::span<const TranscriptLine> lines, ChannelKind channel) {
  SpanList spans;
  for (const auto& line : lines)
    if (line.channel == channel) spans.push_back({line.start, effective_end(line)});
  return spans;
}

// Gives one name or none, from the first source that decides: the timeline's own self name, a
// unique match of the account name, the earlier choice, then the scoring. The earlier choice thus
// stays put against new scores, but not against the first two.
std::set<std::string> local_speaker_set(const SpeakerTimeline& timeline, const std::optional<std::string>& account_name,
                                        std::span<const TranscriptLine> lines,
                                        const std::optional<std::string>& previous) {
  if (timeline.self_name) return {*timeline.self_name};

  if (account_name) {
    const std::string wanted = speakers::normalize_speaker_name(*account_name);
    // An empty wanted name would match every listed name that also normalizes to nothing.
    if (!wanted.empty()) {
      const std::string* match = nullptr;
      int matches = 0;
      for (const auto& name : timeline.names) {
        if (speakers::normalize_speaker_name(name) == wanted) {
          match = &name;
          ++matches;
        }
      }
      // Two listed names that normalize alike cannot be told apart, so the decision passes on to
      // the earlier choice.
      if (matches == 1) return {*match};
    }
  }

  if (previous) {
    const bool listed = std::find(timeline.names.begin(), timeline.names.end(), *previous) != timeline.names.end();
    if (listed) return {*previous};
    // An earlier name no longer listed gives nobody, without scoring. live_attribution then stores
    // no name, so its next call can reach the scoring.
    return {};
  }

  return scored_local_speaker(timeline, lines);
}

std::unordered_map<std::string, double> final_penalties(const SpeakerTimeline& timeline,
                                                        const std::set<std::string>& local,
                                                        std::span<const TranscriptLine> lines) {
  SpanList speech = channel_spans(lines, ChannelKind::System);
  for (auto& span : speech) {
    span.start -= kSpeechWidening;
    span.end += kSpeechWidening;
  }
  // Widened lines can run into each other: 10-12 and 12.5-14 become 9.5-12.5 and 12-14.5.
  // Unmerged, the shared half second would be subtracted twice below.
  speech = speakers::merge_spans(std::move(speech));

  std::unordered_map<std::string, double> penalties;
  for (const auto& name : timeline.names) {
    if (local.contains(name)) continue;
    const SpanList* present = spans_of(timeline.present, name);
    if (!present || present->empty()) continue;
    const double listed_out = total_length(*present) - total_overlap(*present, speech);
    // This also keeps the division below away from zero, and the negated form skips a NaN.
    if (!(listed_out >= kListedOutMin)) continue;
    double talking_out = 0;
    if (const SpanList* talking = spans_of(timeline.talking, name)) {
      talking_out = total_length(*talking) - total_overlap(*talking, speech);
    }
    const double r = talking_out / listed_out;
    // Listed for 60 seconds outside speech and talking for 45 of them gives a penalty of 0.75;
    // talking for 24 gives 0.4 and no entry. The cap is needed because talking and listed spans
    // are separate lists, so the ratio can exceed 1.
    if (r >= kPenaltyRatioMin) penalties[name] = std::min(r, 1.0);
  }
  return penalties;
}

std::vector<SpeakerChange> live_attribution(base::Poisonable<SpeakerTimeline>& timeline,
                                            const std::optional<std::string>& account_name,
                                            std::span<const TranscriptLine> lines, const std::string& line_id,
                                            SpeakerAttribution& state) {
  auto held = timeline.lock();
  // Without access to the timeline nothing is reported and the state stays as it was.
  if (!held) return {};
  const SpeakerTimeline& t = **held;

  const std::set<std::string> local = local_speaker_set(t, account_name, lines, state.local_name);
  std::optional<std::string> new_local;
  if (!local.empty()) new_local = *local.begin();
  // Compared before the state is overwritten. A new, different or lost local name can alter the
  // result for earlier lines, so all System lines are then named again.
  const bool changed = new_local != state.local_name;
  state.local_name = std::move(new_local);

  // Without a change of the local participant only the new line is named: it is looked for from the latest line
  // back, where it was just added.
  std::span<const TranscriptLine> named = lines;
  if (!changed) {
    const auto found = std::find_if(lines.rbegin(), lines.rend(), [&](const TranscriptLine& l) {
      return l.channel == ChannelKind::System && l.id == line_id;
    });
    named = found == lines.rend() ? std::span<const TranscriptLine>{} : std::span<const TranscriptLine>(&*found, 1);
  }
  const std::unordered_map<std::string, double> no_penalties;
  std::vector<SpeakerChange> changes;
  for (const auto& line : named) {
    if (line.channel != ChannelKind::System) continue;
    if (!changed && line.id != line_id) continue;
    std::optional<std::string> speaker = line_speaker(t, line, local, no_penalties);
    auto it = state.assigned_speakers.find(line.id);
    const std::optional<std::string> current =
        it == state.assigned_speakers.end() ? std::nullopt : std::optional<std::string>(it->second);
    // Only differences are reported, so a line named again with the same result causes no change.
    if (speaker == current) continue;
    if (speaker) {
      state.assigned_speakers[line.id] = *speaker;
    } else {
      // The iterator is valid here: no speaker now, yet a difference, means an entry was found.
      // The change goes out with an empty speaker, which withdraws the name.
      state.assigned_speakers.erase(it);
    }
    changes.push_back({line.id, std::move(speaker)});
  }
  return changes;
}

std::map<std::string, std::string> final_attribution(base::Poisonable<SpeakerTimeline>& timeline,
                                                     const std::optional<std::string>& account_name,
                                                     std::span<const TranscriptLine> lines,
                                                     const std::optional<std::string>& local_name) {
  auto held = timeline.lock();
  if (!held) return {};
  const SpeakerTimeline& t = **held;
  const std::set<std::string> local = local_speaker_set(t, account_name, lines, local_name);
  const auto penalties = final_penalties(t, local, lines);
  std::map<std::string, std::string> speakers;
  for (const auto& line : lines) {
    if (line.channel != ChannelKind::System) continue;
    // Lines without a speaker get no entry in the result.
    if (auto speaker = line_speaker(t, line, local, penalties)) speakers[line.id] = std::move(*speaker);
  }
  return speakers;
}

}  // namespace brunq::recorder
