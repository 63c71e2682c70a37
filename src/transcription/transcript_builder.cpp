/*
 * Turns the text a provider connection has received into transcript segments, either interim lines
 * that replace one another or final ones that close a line. Interim updates remember the text on
 * show in shown_interim, which both suppresses repeats and tells a later flush whether a line has
 * to be withdrawn. A flush takes pending_final and shown_interim out of the builder together, so a
 * second flush in a row returns nothing. After construction last_end is only read here: whoever
 * adds to pending_final must also advance it, since withdrawals and untimed tokens take their time
 * from it.
 */
#include "transcription/transcript_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "transcription/line_text.h"

namespace brunq::transcription {
namespace {

TranscriptSegment withdrawal(double last_end, ChannelKind channel) {
  return TranscriptSegment{.text = {}, .start = last_end, .end = last_end, .is_final = true, .channel = channel};
}

// Entries must not be empty, because front() and back() are read unchecked; both callers test for
// that first. The end is raised to the start if the last entry ends earlier, so a segment never
// has negative length.
TranscriptSegment deepgram_segment(const DeepgramBuilder& builder, std::span<const DeepgramWord> entries,
                                   std::string text, bool is_final) {
  const double start = entries.front().start;
  return TranscriptSegment{.text = std::move(text),
                           .language = builder.language,
                           .start = start,
                           .end = std::max(start, entries.back().end),
                           .is_final = is_final,
                           .channel = builder.channel};
}

// The label carried by the most tokens; on a tie the one that occurs first.
std::optional<std::string> majority_language(std::span<const SonioxToken> tokens) {
  // Kept in order of first occurrence, which the tie rule relies on. The pointers refer to strings
  // inside the tokens, so nothing is copied until the winner is returned.
  std::vector<std::pair<const std::string*, std::size_t>> counts;
  for (const auto& t : tokens) {
    if (!t.language) continue;
    auto it = std::ranges::find_if(counts, [&](const auto& c) { return *c.first == *t.language; });
    if (it == counts.end()) {
      counts.emplace_back(&*t.language, 1);
    } else {
      ++it->second;
    }
  }
  const std::pair<const std::string*, std::size_t>* best = nullptr;
  for (const auto& c : counts) {
    // Strictly greater keeps the earlier label on a tie: en, de, de, en counts 2 each and gives
    // en.
    if (!best || c.second > best->second) best = &c;
  }
  if (!best) return std::nullopt;
  return *best->first;
}

// Withdraws the shown line, if any.
std::optional<TranscriptSegment> withdraw_shown(std::optional<std::string>& shown, double last_end,
                                                ChannelKind channel) {
  if (!shown) return std::nullopt;
  shown.reset();
  return withdrawal(last_end, channel);
}

}  // namespace

DeepgramBuilder make_deepgram_builder(std::string language, double offset, ChannelKind channel) {
  // last_end starts at the offset, so a withdrawal before any final result is placed at the
  // connection's start and not at 0.
  return DeepgramBuilder{.language = std::move(language), .offset = offset, .last_end = offset, .channel = channel};
}

SonioxBuilder make_soniox_builder(double offset, ChannelKind channel, std::shared_ptr<RoomVoices> room_voices,
                                  std::uint32_t room_generation) {
  return SonioxBuilder{.offset = offset,
                       .room_voices = std::move(room_voices),
                       .room_generation = room_generation,
                       .last_end = offset,
                       .channel = channel};
}

std::optional<TranscriptSegment> flush_segment(DeepgramBuilder& builder) {
  auto taken = std::exchange(builder.pending_final, {});
  // Cleared even when a final segment follows: that segment takes the interim line's place, so no
  // separate withdrawal is sent.
  const bool shown = std::exchange(builder.shown_interim, std::nullopt).has_value();
  if (!taken.empty()) return deepgram_segment(builder, taken, join_words(taken), true);
  if (shown) return withdrawal(builder.last_end, builder.channel);
  return std::nullopt;
}

std::optional<TranscriptSegment> flush_segment(SonioxBuilder& builder) {
  auto taken = std::exchange(builder.pending_final, {});
  const bool shown = std::exchange(builder.shown_interim, std::nullopt).has_value();
  std::string text = concat_token_text(taken);
  // Tested on the text and not on the tokens: pending tokens that yield no text are discarded, and
  // a shown line is then withdrawn.
  if (!text.empty()) return segment_from_tokens(builder, taken, std::move(text), true);
  if (shown) return withdrawal(builder.last_end, builder.channel);
  return std::nullopt;
}

std::optional<TranscriptSegment> flush_segment(TranscriptBuilder& builder) {
  return std::visit([](auto& b) { return flush_segment(b); }, builder);
}

std::optional<TranscriptSegment> update_interim(DeepgramBuilder& builder, std::span<const DeepgramWord> entries) {
  if (entries.empty()) return withdraw_shown(builder.shown_interim, builder.last_end, builder.channel);
  std::string text = join_words(entries);
  // Only the text is compared, so an update that changes nothing but times, language or voice is
  // not sent.
  if (builder.shown_interim == text) return std::nullopt;
  builder.shown_interim = text;
  return deepgram_segment(builder, entries, std::move(text), false);
}

std::optional<TranscriptSegment> update_interim(SonioxBuilder& builder, std::span<const SonioxToken> tokens) {
  std::string text = concat_token_text(tokens);
  if (text.empty()) return withdraw_shown(builder.shown_interim, builder.last_end, builder.channel);
  if (builder.shown_interim == text) return std::nullopt;
  builder.shown_interim = text;
  return segment_from_tokens(builder, tokens, std::move(text), false);
}

TranscriptSegment segment_from_tokens(const SonioxBuilder& builder, std::span<const SonioxToken> tokens,
                                      std::string text, bool is_final) {
  TranscriptSegment seg{.text = std::move(text), .is_final = is_final, .channel = builder.channel};
  auto first_start = std::ranges::find_if(tokens, [](const SonioxToken& t) { return t.start_ms.has_value(); });
  // Provider milliseconds count from the connection's first sample: with offset 30.0, a start_ms
  // of 1500 gives 31.5 s.
  seg.start = first_start == tokens.end() ? builder.last_end
                                          : builder.offset + static_cast<double>(*first_start->start_ms) / 1000.0;
  seg.end = seg.start;
  // Searches backwards for the last token that has an end time; without one the segment keeps zero
  // length.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->end_ms) {
      seg.end = std::max(seg.start, builder.offset + static_cast<double>(*it->end_ms) / 1000.0);
      break;
    }
  }
  seg.language = majority_language(tokens);
  if (builder.room_voices) {
    auto labelled = std::ranges::find_if(tokens, [](const SonioxToken& t) { return t.speaker.has_value(); });
    if (labelled != tokens.end()) {
      seg.voice = fmt::format("s{}", builder.room_voices->voice_number(builder.room_generation, *labelled->speaker));
    }
  }
  return seg;
}

bool starts_new_segment(std::span<const SonioxToken> pending_final, const SonioxToken& token) {
  if (pending_final.empty()) return false;
  auto labelled = std::ranges::find_if(pending_final, [](const SonioxToken& t) { return t.speaker.has_value(); });
  // A speaker change needs a label on both sides; an unlabelled token falls through to the gap
  // test.
  if (labelled != pending_final.end() && token.speaker && *labelled->speaker != *token.speaker) return true;
  if (!token.start_ms) return false;
  for (auto it = pending_final.rbegin(); it != pending_final.rend(); ++it) {
    // Only the last pending token with an end time counts. After an end of 4200, a start of 5200
    // opens a new segment and 5199 does not; an overlap gives a negative gap and does not either.
    if (it->end_ms) {
      // Wide arithmetic: provider times may be anywhere in the signed 64-bit range.
      return static_cast<__int128>(*token.start_ms) - *it->end_ms >= 1000;
    }
  }
  return false;
}

}  // namespace brunq::transcription
