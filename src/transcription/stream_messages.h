// The records that a recording's transcription tasks pass to each other: session events, the report of an ended
// provider connection, what one connection is given, its audio input, and the fixed timings of every stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/task_clock.h"
#include "transcription/channel_kind.h"
#include "transcription/transcript_segment.h"

namespace brunq::transcription {

// A finished provider stream; the stream task's own channel (Microphone or System), also for room streams.
struct StreamEnded {
  std::uint64_t elapsed_ms = 0;
  ChannelKind channel = ChannelKind::Microphone;
  bool operator==(const StreamEnded&) const = default;
};

// The open provider stream failed with this text.
struct StreamFailed {
  std::string message;
  ChannelKind channel = ChannelKind::Microphone;
  bool operator==(const StreamFailed&) const = default;
};

// The message of the session-event channel: a Segment (a TranscriptSegment), StreamEnded or StreamFailed.
using SessionEvent = std::variant<TranscriptSegment, StreamEnded, StreamFailed>;

// What a connect task reports to its stream task when it ends, once.
struct ConnectionEnded {
  std::optional<std::string> error;  // none for a clean end
  std::uint64_t id = 0;
  std::uint64_t elapsed_ms = 0;
  // Recording seconds up to which the provider's results were final: its later audio has no final text yet.
  double finals_until = 0.0;
  bool key_refused = false;  // the provider refused the key at the handshake
  bool connected = false;    // the handshake went through
  // The longest the provider took to answer lately (within kPatienceWindow), in seconds of the task clock.
  double slowest_answer = 0.0;
  bool operator==(const ConnectionEnded&) const = default;
};

// Not the end: the provider of a connected stream has answered nothing for the stream's patience. The stream takes
// no more audio and only waits for the answers it owes; its end is reported as usual.
struct ConnectionStalled {
  std::string what;  // says so, for the user
  std::uint64_t id = 0;
  double finals_until = 0.0;    // as ConnectionEnded's
  double slowest_answer = 0.0;  // as ConnectionEnded's
  bool operator==(const ConnectionStalled&) const = default;
};

// The first answer of a stalled stream, `wait` seconds of the task clock after the one before it.
struct ConnectionAnsweredLate {
  std::uint64_t id = 0;
  double wait = 0.0;
  bool operator==(const ConnectionAnsweredLate&) const = default;
};

// What a connect task tells its stream task: at most one stall and then one late answer, and always its end, last.
using ConnectionEvent = std::variant<ConnectionEnded, ConnectionStalled, ConnectionAnsweredLate>;

// The longest a stream's patience grows to, in seconds.
inline constexpr double kLongestPatience = 100.0;
// How far back the answers a patience is learned from reach: a provider that has answered on time for this long
// is given the shortest patience again. Seconds of the task clock in a stream, of audio in a stream task.
inline constexpr double kPatienceWindow = 120.0;

// The streams' speech gate: audio whose RMS level is at least this (of full scale) counts as speech.
inline constexpr float kSpeechLevel = 0.006f;

// A stretch of speech in a stream's audio: samples from the stream's first one, end exclusive.
struct SpeechStretch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeechStretch&) const = default;
};

// How one WebSocket connection went, beside its outcome.
struct ConnectionReport {
  bool connected = false;    // the handshake went through
  bool key_refused = false;  // the provider answered the handshake with 401 or 403: it refused the key
  bool gave_up = false;      // the stream was closing and the provider had not finished by its deadline
  std::uint64_t samples = 0;  // audio samples the stream carried (taken before it started closing)
  double slowest_answer = 0.0;  // the longest the provider took to answer lately, seconds of the task clock
  // Stalled: the recording time its audio ended, which the stream that replaced it carries on from.
  std::optional<double> cut_at;
  // Its utterances: stretches of speech (windows of 120 ms at the streams' speech gate) less than 0.6 s apart;
  // of a long stream, those already answered with final results may be left out.
  std::vector<SpeechStretch> speech;
};

// The finish mark of a connection's audio input: the stream task sends nothing after it. A closing stream waits
// `closing_grace` for the provider to finish, and further up to `owed_wait` of the task clock for a provider
// known to answer late. A stream already closing on its own (stalled) is given at most that much more from now.
struct FinishMark {
  std::chrono::milliseconds owed_wait{0};
  bool operator==(const FinishMark&) const = default;
};
// A block of signed 16-bit samples (16 kHz, mono, in capture order), or the finish mark.
using ConnectionAudio = std::variant<std::vector<std::int16_t>, FinishMark>;

// What one WebSocket connection is given, built per provider by the connect task.
struct ConnectionSettings {
  std::string url;
  std::string token;
  std::optional<std::string> config;  // sent first (Soniox)
  std::string keepalive;
  std::string close;  // the finish message; may be empty
  bool operator==(const ConnectionSettings&) const = default;
};

// The timing values of every stream task and its connections, passed whole to each. Production code uses
// these values unchanged; tests shrink them.
struct StreamTimings {
  double silence_close = 15.0;   // seconds without speech that end a stretch of speech
  double max_stream = 17400.0;   // seconds after which a provider stream is replaced
  double failure_hold = 5.0;     // seconds without a new provider stream after a failure
  double replay_limit = 120.0;   // seconds of untranscribed audio kept for the next stream after a failure
  // Seconds of the task clock, and of audio sent, without an answer after which a provider stream is taken for
  // stalled: it is replaced and waits on for what it owes. The shortest patience: a stream is patient longer while
  // its provider lately took long to answer.
  double unanswered_limit = 20.0;
  // One stream's patience at its start, as its stream task learned it from the provider's recent answers (at least
  // unanswered_limit; below it, unanswered_limit). Set by the stream task for each stream.
  double patience = 0.0;
  std::chrono::milliseconds closing_grace{std::chrono::seconds(10)};    // a closing stream's remaining time
  std::chrono::milliseconds keepalive_idle{std::chrono::seconds(10)};   // keep-alive only after this long idle
  std::chrono::milliseconds keepalive_check{std::chrono::seconds(5)};   // period of the keep-alive check
  std::chrono::milliseconds network_timeout{std::chrono::seconds(10)};  // the connect, and each send
  // The clock the keep-alive check runs on: the runtime's (base::Runtime::clock()); none: the real clock. The
  // network limits (connect, send, closing grace) bound real socket work and stay on the real clock.
  base::TaskClock* clock = nullptr;
};

// A stalled stream's lines that the stream replacing it also gives, since its replay begins before them: every
// shown (not final) line, and a final line that reaches the end of its audio, which the finish cut short.
inline void drop_cut_lines(const ConnectionReport& report, std::vector<TranscriptSegment>& segments) {
  if (!report.cut_at) return;
  constexpr double kCutMargin = 0.3;  // seconds: a line that ended before it was not cut
  std::erase_if(segments, [&](const TranscriptSegment& s) {
    return !s.text.empty() && (!s.is_final || s.end >= *report.cut_at - kCutMargin);
  });
}

// Sends the segments, in order, on the session-event channel; once its receiver is gone they are dropped.
inline void send_segments(base::Sender<SessionEvent>& events, std::vector<TranscriptSegment> segments) {
  if (!events) return;
  for (auto& segment : segments) {
    if (events.try_send(SessionEvent(std::move(segment))) == base::Sender<SessionEvent>::TrySend::closed) return;
  }
}

}  // namespace brunq::transcription
