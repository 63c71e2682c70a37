// Echo detection: whether a microphone line repeats speech the loudspeakers played, judged from its words,
// its time span and its language against the system-audio lines of the session. Pure functions, no state.
//
// Every comparison of times with a NaN operand is false, so a NaN time fails every window it takes part in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/transcript_lines.h"

namespace brunq::recorder {

// The normalised words of a text: full Unicode lower-casing, Arabic and Persian letter variants made one
// (kaf and keheh, yeh and alef maksura and Farsi yeh, teh marbuta and heh), vowel signs, the combining dot
// above and zero-width joiners removed, then a split at every character that is neither Alphabetic nor a
// number (Nd, Nl, No). Empty pieces are dropped.
std::vector<std::string> echo_words(std::string_view text);

// The primary part of a language tag, lower-cased: "en-US" and "EN_us" give "en".
std::string base_language(std::string_view tag);

// `a` is a word of the microphone line, `b` one of the system lines.
// Equal, or both at least 4 characters long with the same first 4 characters.
bool words_match(std::string_view a, std::string_view b);
// words_match, or: the shorter word (by characters; `a` when as long) is a byte prefix of the other, at least
// 3 characters long, and the lengths differ by at most 3 characters.
bool words_match_loose(std::string_view a, std::string_view b);

using WordMatch = bool (*)(std::string_view, std::string_view);
// The share of `a` found in order in `b` (longest common subsequence under `match`, divided by |a|); 0 when
// either list is empty.
double lcs_ratio(std::span<const std::string> a, std::span<const std::string> b, WordMatch match);

// Whether the system lines `near` (sorted by start), each widened by 0.5 s on both sides, cover at least 90 %
// of the span from `start` to the larger of `start` and `end`. Overlaps count once.
bool covered_by_system(double start, double end, std::span<const TranscriptLine* const> near);

// Whether `candidate` is an echo of the System lines among `lines` and of `interim` when given (used
// whatever its channel).
bool is_echo(std::span<const TranscriptLine> lines, const TranscriptLine& candidate,
             const TranscriptLine* interim = nullptr);

// is_echo against the history's System lines (and `interim` when given), looking up only those near the candidate.
bool history_echo(const TranscriptHistory& history, const TranscriptLine& candidate,
                  const TranscriptLine* interim = nullptr);

// is_echo for a microphone text judged against the history, with its system interim only when asked.
bool line_is_echo(const TranscriptHistory& history, std::string_view text, double start, double end,
                  const std::optional<std::string>& language, bool include_interim);

}  // namespace brunq::recorder
