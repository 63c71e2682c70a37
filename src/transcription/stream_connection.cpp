#include "transcription/stream_connection.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "transcription/connection_settings.h"
#include "transcription/log_targets.h"
#include "transcription/transcript_builder.h"
#include "transcription/websocket_connection.h"

namespace brunq::transcription {

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN


boost::asio::awaitable<void> run_stream_connection(StreamSettings snapshot, std::uint64_t id, double from,
                                                   ChannelKind channel, std::shared_ptr<RoomVoices> room_voices,
                                                   std::uint32_t generation, StreamTimings timings,
                                                   base::Receiver<ConnectionAudio> audio,
                                                   base::Sender<ConnectionEnded> ended,
                                                   base::Sender<SessionEvent> events) {
  const auto started = std::chrono::steady_clock::now();
  ConnectionSettings settings = connection_settings(snapshot);
  TranscriptBuilder builder = snapshot.provider == TranscriptionProvider::Soniox
                                  ? TranscriptBuilder(make_soniox_builder(from, channel, room_voices, generation))
                                  : TranscriptBuilder(make_deepgram_builder(stream_language(snapshot.languages),
                                                                            from, channel));

  std::optional<std::string> error = co_await run_websocket(std::move(settings), audio, builder, events, timings,
                                                            fmt::format("{}: stream {}", channel_name(channel), id));

  // Pending finals become a final segment; a shown interim line is withdrawn.
  if (auto segment = flush_segment(builder)) {
    std::vector<TranscriptSegment> last;
    last.push_back(std::move(*segment));
    send_segments(events, std::move(last));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms =
      elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  base::log::info(log_targets::transcription_stream, "{}: stream {} closed after {} ms", channel_name(channel), id,
                  elapsed_ms);
  const double finals_until = std::visit([](const auto& b) { return b.last_end; }, builder);
  ended.try_send(ConnectionEnded{std::move(error), id, elapsed_ms, finals_until});
}

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::transcription
