// Naming the speakers of system-audio lines from the meeting window's speaker timeline. The local participant
// (the person at this computer, heard only on the microphone) is decided first and kept off System lines; a
// live pass names each new System line, and a final pass names them all again with penalties for
// participants whose talking indicator showed them talking while the system channel was silent.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/poisonable.h"
#include "native/speakers/timeline.h"
#include "recorder/transcript_lines.h"

namespace brunq::recorder {

using native::speakers::SpanList;
using native::speakers::SpeakerTimeline;

// The (start, effective end) of every line of `channel`, in line order.
SpanList channel_spans(std::span<const TranscriptLine> lines, ChannelKind channel);

// The local participant, as a set of at most one name; the first rule that answers wins:
// 1. the name the meeting page marked as the user's own;
// 2. the only roster name equal to `account_name` once both are normalised, spelled as in the roster;
// 3. `previous` when it is still in the roster, else nobody (rule 4 never runs while `previous` exists);
// 4. with at least two names and lines of both channels: the only name shown talking for at least 2 s while
//    only the microphone had speech and more than twice as long as while only the system channel had speech,
//    confirmed by another name shown talking for at least 1 s mostly while only the system channel had it.
std::set<std::string> local_speaker_set(const SpeakerTimeline& timeline, const std::optional<std::string>& account_name,
                                        std::span<const TranscriptLine> lines,
                                        const std::optional<std::string>& previous);

// Per name outside `local`, a factor in [0.5, 1] for participants listed in the window for at least 30 s
// outside the system channel's speech (each System line widened by 0.5 s) and shown talking for at least half
// of that time.
std::unordered_map<std::string, double> final_penalties(const SpeakerTimeline& timeline,
                                                        const std::set<std::string>& local,
                                                        std::span<const TranscriptLine> lines);

// The attribution state the session task keeps between passes.
struct SpeakerAttribution {
  std::optional<std::string> local_name;                   // the local participant of the last pass
  std::map<std::string, std::string> assigned_speakers;  // System line id → its current speaker
};

// A line's speaker changed: the new name, or none when it lost its speaker.
struct SpeakerChange {
  std::string id;
  std::optional<std::string> speaker;
  bool operator==(const SpeakerChange&) const = default;
};

// After the System line `line_id` was accepted into `lines`: decides the local participant again and names
// that line, or every System line when the local participant changed. Updates `state` and answers the changes
// in line order. The timeline is locked for the whole pass; a broken lock attributes nothing.
std::vector<SpeakerChange> live_attribution(base::Poisonable<SpeakerTimeline>& timeline,
                                            const std::optional<std::string>& account_name,
                                            std::span<const TranscriptLine> lines, const std::string& line_id,
                                            SpeakerAttribution& state);

// At the end of the recording: the final speaker of every System line that gets one, with penalties. A broken
// timeline lock gives none.
std::map<std::string, std::string> final_attribution(base::Poisonable<SpeakerTimeline>& timeline,
                                                     const std::optional<std::string>& account_name,
                                                     std::span<const TranscriptLine> lines,
                                                     const std::optional<std::string>& local_name);

}  // namespace brunq::recorder
