// The transcript builder of one provider connection: the text received but not yet cut, and the operations that
// build, cut and de-duplicate its transcript segments. One builder per connection, used by that connection's
// task only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "transcription/channel_kind.h"
#include "transcription/room_voices.h"
#include "transcription/transcript_entries.h"
#include "transcription/transcript_segment.h"

namespace brunq::transcription {

struct DeepgramBuilder {
  std::vector<DeepgramWord> pending_final;   // one entry per final result not yet cut (never an empty word)
  std::string language;                      // the connection's language, copied into every segment
  std::optional<std::string> shown_interim;  // text of the last non-final segment sent
  double offset = 0.0;                       // recording seconds of the connection's first audio sample
  double last_end = 0.0;                     // latest end of a final result, recording seconds
  ChannelKind channel = ChannelKind::Microphone;

  bool operator==(const DeepgramBuilder&) const = default;
};

struct SonioxBuilder {
  std::vector<SonioxToken> pending_final;  // final tokens not yet cut, end markers excluded
  std::optional<std::string> shown_interim;
  double offset = 0.0;
  std::shared_ptr<RoomVoices> room_voices;  // room streams only
  std::uint32_t room_generation = 0;        // read only with room_voices
  double last_end = 0.0;
  ChannelKind channel = ChannelKind::Microphone;

  bool operator==(const SonioxBuilder&) const = default;
};

// The provider of a connection is the builder's variant.
using TranscriptBuilder = std::variant<DeepgramBuilder, SonioxBuilder>;

DeepgramBuilder make_deepgram_builder(std::string language, double offset, ChannelKind channel);
// room_voices and room_generation for a room stream's connections; none and 0 otherwise.
SonioxBuilder make_soniox_builder(double offset, ChannelKind channel, std::shared_ptr<RoomVoices> room_voices = nullptr,
                                  std::uint32_t room_generation = 0);

// Cuts the pending text into a final segment; with nothing to cut, withdraws a shown non-final line.
// pending_final is emptied and shown_interim cleared either way.
std::optional<TranscriptSegment> flush_segment(DeepgramBuilder& builder);
std::optional<TranscriptSegment> flush_segment(SonioxBuilder& builder);
std::optional<TranscriptSegment> flush_segment(TranscriptBuilder& builder);

// Shows the entries as the channel's current non-final line: a segment only when the text differs from the
// one shown; no entries (or only white space) withdraw a shown line.
std::optional<TranscriptSegment> update_interim(DeepgramBuilder& builder, std::span<const DeepgramWord> entries);
std::optional<TranscriptSegment> update_interim(SonioxBuilder& builder, std::span<const SonioxToken> tokens);

// One segment of the tokens and their text: times from the tokens (else last_end), the majority language,
// and for room streams the voice of the first labelled token.
TranscriptSegment segment_from_tokens(const SonioxBuilder& builder, std::span<const SonioxToken> tokens,
                                      std::string text, bool is_final);

// Whether the token starts a new line after the pending ones: another speaker than the first labelled pending
// token, or a gap of at least 1000 ms after the last pending end.
bool starts_new_segment(std::span<const SonioxToken> pending_final, const SonioxToken& token);

// A pending line is cut at a sentence mark only once it spans at least this long.
inline constexpr double kSentenceCutSpan = 12.0;

}  // namespace brunq::transcription
