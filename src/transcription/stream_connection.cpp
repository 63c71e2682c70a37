/*
 * Runs one provider stream from its settings to its end report. The WebSocket connection feeds the
 * builder while hooks pass stalls and late answers to the stream task; when it returns, the
 * builder is flushed, the last line goes out on the session channel, and the end is reported last.
 * The builder is shared by the connection, the hooks and the flush, so it has to outlive the
 * awaited connection.
 */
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
  // `from` and `finals_until` are recording times, while the report counts samples from the
  // stream's start, hence the subtraction. With from 100, finals_until 103 and 160000 samples (10
  // s), 3 s are answered and 7 s given up. The clamps keep both lengths from going below zero.
  const double answered = std::max(0.0, finals_until - from);
  const double unanswered = std::max(0.0, static_cast<double>(report.samples) / 16000.0 - answered);
  // Speech stretches are in samples, so the answered time is converted back: 3 s gives 48000. A
  // stretch from 40000 to 52000 is only partly answered and still counts as given up; one ending
  // exactly at 48000 does not, as ends are exclusive.
  const auto answered_samples = static_cast<std::uint64_t>(answered * 16000.0);
  const auto utterances = std::count_if(report.speech.begin(), report.speech.end(),
                                        [&](const SpeechStretch& s) { return s.end > answered_samples; });
  base::log::warn(log_targets::transcription_stream,
                  "{}: stream {} stopped before the provider answered: {} utterance{} ({:.1f} s of audio) given up "
                  "after waiting {:.1f} s",
                  channel_name(channel), id, utterances, utterances == 1 ? "" : "s", unanswered,
                  std::chrono::duration<double>(timings.closing_grace).count());
}

// Milliseconds since `started`, on the real clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

TranscriptBuilder make_builder(const StreamSettings& snapshot, double from, ChannelKind channel,
                               std::shared_ptr<RoomVoices> room_voices, std::uint32_t generation) {
  // Only a Soniox builder takes the room voices and the generation; a Deepgram builder takes the
  // stream's language instead.
  if (snapshot.provider == TranscriptionProvider::Soniox) {
    return TranscriptBuilder(make_soniox_builder(from, channel, std::move(room_voices), generation));
  }
  return TranscriptBuilder(make_deepgram_builder(stream_language(snapshot.languages), from, channel));
}

// The recording time up to which the builder's results are final.
double finals_end(const TranscriptBuilder& builder) {
  return std::visit([](const auto& b) { return b.last_end; }, builder);
}

// What the connection tells as it goes, passed on to the stream task; its lines go through the channel's cover.
// Called on the connection's strand while the connect task awaits it, so the references outlive every call.
ConnectionHooks stream_hooks(std::uint64_t id, const TranscriptBuilder& builder,
                             base::Sender<ConnectionEvent>& events_out, std::shared_ptr<LineCover> lines) {
  ConnectionHooks hooks;
  // Holds the builder by reference so that finals_end is read when the stall happens, not when the
  // hooks are made.
  hooks.stalled = [&builder, &events_out, id](std::string what, double slowest) {
    events_out.try_send(ConnectionStalled{std::move(what), id, finals_end(builder), slowest});
  };
  hooks.answered_late = [&events_out, id](double wait) { events_out.try_send(ConnectionAnsweredLate{id, wait}); };
  // Without a cover the filter hook stays unset. With one, the hook shares ownership of it for as
  // long as the hooks exist.
  if (lines) {
    hooks.filter = [lines = std::move(lines), id](std::vector<TranscriptSegment>& segments) {
      lines->filter(id, segments);
    };
  }
  return hooks;
}

// After the connection: pending finals become a final segment, a shown interim line is withdrawn.
void send_last_line(TranscriptBuilder& builder, const ConnectionReport& report, std::uint64_t id,
                    LineCover* lines, base::Sender<SessionEvent>& events) {
  auto segment = flush_segment(builder);
  if (!segment) return;
  std::vector<TranscriptSegment> last;
  last.push_back(std::move(*segment));
  // Lines that the replacing stream will give again are removed before the cover is consulted, so
  // the cover is asked only about lines still meant to be sent. With cut_at 60.0, a final line
  // ending at 59.8 is dropped and one ending at 59.5 stays. A segment with empty text always
  // passes this step.
  drop_cut_lines(report, last);
  if (lines) lines->filter(id, last);
  send_segments(events, std::move(last));
}

}  // namespace

// The coroutine takes its parameters by value: they live in its frame across the co_await, where a
// reference to a caller's object could dangle.
BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

boost::asio::awaitable<void> run_stream_connection(StreamSettings snapshot, std::uint64_t id, double from,
                                                   ChannelKind channel, std::shared_ptr<RoomVoices> room_voices,
                                                   std::uint32_t generation, StreamTimings timings,
                                                   base::Receiver<ConnectionAudio> audio,
                                                   base::Sender<ConnectionEvent> ended,
                                                   base::Sender<SessionEvent> events,
                                                   std::shared_ptr<LineCover> lines) {
  const auto started = std::chrono::steady_clock::now();
  ConnectionSettings settings = connection_settings(snapshot);
  TranscriptBuilder builder = make_builder(snapshot, from, channel, std::move(room_voices), generation);
  // `lines` is copied, not moved, because the last line is filtered through the same cover after
  // the connection has ended.
  ConnectionHooks hooks = stream_hooks(id, builder, ended, lines);

  ConnectionReport report;
  std::optional<std::string> error = co_await run_websocket(
      std::move(settings), audio, builder, events, timings, fmt::format("{}: stream {}", channel_name(channel), id),
      &report, std::move(hooks));

  // Read before the flush, so that the value reflects what the connection itself left final and
  // not anything the flush does to the builder.
  const double finals_until = finals_end(builder);
  send_last_line(builder, report, id, lines.get(), events);
  if (report.gave_up) log_given_up(channel, id, from, finals_until, report, timings);
  const std::uint64_t took = elapsed_ms(started);
  base::log::info(log_targets::transcription_stream, "{}: stream {} closed after {} ms", channel_name(channel), id,
                  took);
  // Sent after the last line, so by the time the stream task learns of the end, nothing more from
  // this stream will be put on the session channel.
  ConnectionEnded end;
  end.error = std::move(error);
  end.id = id;
  end.elapsed_ms = took;
  end.finals_until = finals_until;
  end.key_refused = report.key_refused;
  end.connected = report.connected;
  end.slowest_answer = report.slowest_answer;
  ended.try_send(std::move(end));
}

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END

}  // namespace brunq::transcription
