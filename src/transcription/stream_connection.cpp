#include "transcription/stream_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "transcription/connection_settings.h"
#include "transcription/log_targets.h"
#include "transcription/transcript_builder.h"
#include "transcription/websocket_connection.h"

namespace brunq::transcription {

namespace {

// A closing stream whose provider had not finished by its deadline: the audio after its last final result, and
// the utterances in it, are given up. Said once, with how much.
void log_given_up(ChannelKind channel, std::uint64_t id, double from, double finals_until,
                  const ConnectionReport& report, const StreamTimings& timings) {
  const double answered = std::max(0.0, finals_until - from);
  const double unanswered = std::max(0.0, static_cast<double>(report.samples) / 16000.0 - answered);
  const auto answered_samples = static_cast<std::uint64_t>(answered * 16000.0);
  const auto utterances = std::count_if(report.speech.begin(), report.speech.end(),
                                        [&](const SpeechStretch& s) { return s.end > answered_samples; });
  base::log::warn(log_targets::transcription_stream,
                  "{}: stream {} stopped before the provider answered: {} utterance{} ({:.1f} s of audio) given up "
                  "after waiting {:.1f} s",
                  channel_name(channel), id, utterances, utterances == 1 ? "" : "s", unanswered,
                  std::chrono::duration<double>(timings.closing_grace).count());
}

}  // namespace

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN


boost::asio::awaitable<void> run_stream_connection(StreamSettings snapshot, std::uint64_t id, double from,
                                                   ChannelKind channel, std::shared_ptr<RoomVoices> room_voices,
                                                   std::uint32_t generation, StreamTimings timings,
                                                   base::Receiver<ConnectionAudio> audio,
                                                   base::Sender<ConnectionEnded> ended,
                                                   base::Sender<SessionEvent> events,
                                                   std::shared_ptr<LineCover> lines) {
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [started] {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return elapsed.count() < 0
               ? std::uint64_t{0}
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  };
  ConnectionSettings settings = connection_settings(snapshot);
  TranscriptBuilder builder = snapshot.provider == TranscriptionProvider::Soniox
                                  ? TranscriptBuilder(make_soniox_builder(from, channel, room_voices, generation))
                                  : TranscriptBuilder(make_deepgram_builder(stream_language(snapshot.languages),
                                                                            from, channel));

  auto finals_end = [&builder] { return std::visit([](const auto& b) { return b.last_end; }, builder); };
  // Called on the connection's strand while this task awaits it.
  ConnectionHooks hooks;
  hooks.stalled = [&](std::string what, double slowest) {
    ended.try_send(ConnectionEnded{std::move(what), id, elapsed_ms(), finals_end(), false, true, true, slowest});
  };
  hooks.answered_late = [&](double wait) {
    ended.try_send(ConnectionEnded{std::nullopt, id, elapsed_ms(), finals_end(), false, true, true, wait});
  };
  if (lines) hooks.filter = [&lines, id](std::vector<TranscriptSegment>& segments) { lines->filter(id, segments); };

  ConnectionReport report;
  std::optional<std::string> error = co_await run_websocket(
      std::move(settings), audio, builder, events, timings, fmt::format("{}: stream {}", channel_name(channel), id),
      &report, std::move(hooks));

  // Pending finals become a final segment; a shown interim line is withdrawn.
  const double finals_until = finals_end();
  if (auto segment = flush_segment(builder)) {
    std::vector<TranscriptSegment> last;
    last.push_back(std::move(*segment));
    drop_cut_lines(report, last);
    if (lines) lines->filter(id, last);
    send_segments(events, std::move(last));
  }
  if (report.gave_up) log_given_up(channel, id, from, finals_until, report, timings);
  const std::uint64_t took = elapsed_ms();
  base::log::info(log_targets::transcription_stream, "{}: stream {} closed after {} ms", channel_name(channel), id,
                  took);
  ended.try_send(ConnectionEnded{std::move(error), id, took, finals_until, report.key_refused, report.connected, false,
                                 report.slowest_answer});
}

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::transcription
