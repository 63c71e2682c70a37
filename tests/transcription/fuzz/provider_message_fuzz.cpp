// Fuzz entry point of parse_provider_message. The input is a sequence of messages, one per line, read by a
// Deepgram builder, a Soniox builder and a Soniox room builder, each flushed at the end as a connection would
// be. Every segment produced must be well formed; a broken rule stops the program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "transcription/line_text.h"
#include "transcription/provider_message.h"
#include "transcription/transcript_builder.h"

namespace {

using namespace brunq::transcription;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_segment(const TranscriptSegment& s, bool room) {
  require(!(s.end < s.start));
  require(trim_white_space(s.text) == s.text);
  if (s.text.empty()) {
    require(s.is_final && !s.language && !s.voice && s.start == s.end);
  }
  if (!room) require(!s.voice);
}

void read_all(TranscriptBuilder builder, std::string_view input, bool room) {
  const bool deepgram = std::holds_alternative<DeepgramBuilder>(builder);
  while (true) {
    const std::size_t cut = input.find('\n');
    const std::string_view message = input.substr(0, cut);
    const MessageOutcome out = parse_provider_message(builder, message);
    for (const auto& s : out.segments) check_segment(s, room);
    if (out.error) require(!deepgram && out.segments.empty() && !out.finished);
    if (deepgram) require(!out.finished);
    if (!deepgram) require(!out.metadata);
    if (cut == std::string_view::npos) break;
    input.remove_prefix(cut + 1);
  }
  if (auto last = flush_segment(builder)) check_segment(*last, room);
  std::visit([](const auto& b) { require(b.pending_final.empty() && !b.shown_interim); }, builder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_all(make_deepgram_builder("en", 1.5, ChannelKind::Microphone), input, false);
  read_all(make_soniox_builder(1.5, ChannelKind::System), input, false);
  auto voices = std::make_shared<RoomVoices>();
  read_all(make_soniox_builder(0.0, ChannelKind::Room, voices, voices->next_generation()), input, true);
  return 0;
}
