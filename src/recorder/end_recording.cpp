#include "recorder/end_recording.h"

#include <cmath>
#include <limits>

#include "base/coro.h"
#include "base/log.h"
#include "base/time.h"
#include "recorder/log_targets.h"
#include "store/log_targets.h"

namespace brunq::recorder {

namespace asio = boost::asio;

namespace {

std::string default_voice_name(const std::string& voice) {
  return "Speaker " + voice.substr(std::min(voice.find_first_not_of('s'), voice.size()));
}

// The channel a stored line names, matched exactly; none for any other text.
std::optional<ChannelKind> stored_channel(std::string_view name) {
  for (ChannelKind kind : {ChannelKind::Microphone, ChannelKind::System, ChannelKind::Room}) {
    if (name == transcription::channel_name(kind)) return kind;
  }
  return std::nullopt;
}

// Stops the renewal and the watcher, then the captures in order; their threads are joined on the pool.
asio::awaitable<void> wind_down(RecordingSession& session, base::Runtime& runtime) {
  session.key_renewal_task.cancel();
  session.speakers_stop->store(true);
  auto stop_all = [&session] {
    for (auto& capture : session.captures) native::stop_capture(capture);
  };
  co_await base::run_blocking(runtime.blocking_pool().get_executor(), stop_all);
}

// Waits until the audio bridge thread has ended: nothing of the recording then runs outside the runtime.
asio::awaitable<void> bridge_end(RecordingSession& session) {
  if (!session.bridge_ended) co_return;
  for (;;) {
    std::optional<std::monostate> value = co_await session.bridge_ended.async_recv();
    if (!value) break;
  }
}

// With `claim`, the meeting's finishing claim is taken before the session leaves the slot.
asio::awaitable<std::optional<RecordingSession>> take_session(Recorder& recorder,
                                                              std::shared_ptr<FinishingClaim>* claim = nullptr) {
  auto slot = co_await recorder.session.lock();
  if (claim && *slot) *claim = std::make_shared<FinishingClaim>((*slot)->meeting_id);
  std::optional<RecordingSession> session = std::move(*slot);
  slot->reset();
  co_return session;
}

}  // namespace

base::SystemTime meeting_end(base::TaskClock& clock, std::string_view meeting_id, base::SystemTime started_at,
                             base::TaskClock::Duration started_boot) {
  const base::TaskClock::Duration passed = std::max(clock.boot_time() - started_boot, base::TaskClock::Duration{});
  const base::SystemTime wall = clock.now();
  const base::SystemTime end = started_at + std::chrono::duration_cast<base::SystemTime::duration>(passed);
  const std::chrono::duration<double> step = wall - end;
  if (std::abs(step.count()) > 2.0)
    base::log::info(log_targets::recorder,
                    "meeting {}: the wall clock moved {:+.1f} s beside the {:.1f} s the meeting lasted; its end is "
                    "its start plus that time",
                    meeting_id, step.count(), std::chrono::duration<double>(passed).count());
  return end;
}

MeetingTranscript transcript_from_rows(const std::vector<store::StoredSegment>& rows) {
  MeetingTranscript transcript;
  for (const store::StoredSegment& row : rows) {
    const std::optional<ChannelKind> channel = stored_channel(row.channel);
    if (!channel) continue;
    transcript.segments.push_back(SegmentRecord{
        .id = row.id,
        .text = row.text,
        .language = row.language,
        .voice = *channel == ChannelKind::Room ? row.voice : std::nullopt,
        .start_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(row.start_ms, 0)),
        .end_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(row.end_ms, 0)),
        .channel = *channel});
    if (row.channel == "system" && row.speaker_name) transcript.line_speakers[row.id] = *row.speaker_name;
    if (row.channel == "room" && row.voice && row.speaker_name && *row.speaker_name != default_voice_name(*row.voice)) {
      transcript.room_names[*row.voice] = *row.speaker_name;
    }
  }
  return transcript;
}

std::vector<store::StoredSegment> rows_from_transcript(const MeetingTranscript& transcript) {
  std::vector<store::StoredSegment> rows;
  for (const SegmentRecord& record : transcript.segments) {
    std::optional<std::string> speaker;
    if (record.channel == ChannelKind::System) {
      if (auto it = transcript.line_speakers.find(record.id); it != transcript.line_speakers.end())
        speaker = it->second;
    } else if (record.channel == ChannelKind::Room && record.voice) {
      auto it = transcript.room_names.find(*record.voice);
      speaker = it != transcript.room_names.end() ? it->second : default_voice_name(*record.voice);
    }
    const auto ms = [](std::uint64_t v) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
    };
    rows.push_back(store::StoredSegment{.id = record.id,
                                        .start_ms = ms(record.start_ms),
                                        .end_ms = ms(record.end_ms),
                                        .text = record.text,
                                        .channel = std::string(transcription::channel_name(record.channel)),
                                        .language = record.language,
                                        .speaker_name = std::move(speaker),
                                        .voice = record.channel == ChannelKind::Room ? record.voice : std::nullopt});
  }
  return rows;
}

std::optional<MeetingTranscript> library_transcript(store::Store& store, std::string_view meeting_id) {
  auto rows = store.meeting_segments(meeting_id);
  if (!rows) {
    base::log::warn(store::log_targets::store, "store: {}", rows.error().text());
    return std::nullopt;
  }
  return transcript_from_rows(*rows);
}

asio::awaitable<std::expected<EndedRecording, api::ApiError>> end_recording(Recorder& recorder,
                                                                           base::Runtime& runtime,
                                                                           base::TaskClock::Duration limit) {
  std::optional<FinishedTake> take = co_await finish_take(recorder);
  std::shared_ptr<FinishingClaim> claim;
  std::optional<RecordingSession> session = co_await take_session(recorder, &claim);
  if (!session) co_return std::unexpected(api::ApiError{std::string(kNotRecordingText), std::nullopt, 0});
  EndedRecording ended;
  // A session put together without a start reading (start_recording always takes one) ends at the wall time.
  ended.ended_at = base::format_rfc3339(
      session->started_at == base::SystemTime{}
          ? recorder.clock.now()
          : meeting_end(recorder.clock, session->meeting_id, session->started_at, session->started_boot));
  co_await wind_down(*session, runtime);

  ended.claim = std::move(claim);
  ended.meeting_id = session->meeting_id;
  ended.notes_allowed = session->notes_allowed;
  ended.store = session->store;
  ended.take = std::move(take);
  std::optional<SessionResult> result = co_await session->session_task.wait_for(limit);
  if (result) {
    ended.from_session = true;
    ended.transcript.segments = std::move(result->segments);
    ended.transcript.line_speakers = std::move(result->speakers);
  } else {
    // A failed or late task: nothing of the recording may keep running after its end.
    session->session_task.cancel();
    for (const auto& task : session->stream_tasks) task.cancel();
    // The lines the task stored are the transcript; finishing without them would lose them on the service.
    if (ended.store)
      if (auto stored = library_transcript(*ended.store, ended.meeting_id)) ended.transcript = std::move(*stored);
  }
  // The names the user gave to room voices during the recording; empty when their lock is poisoned.
  if (auto names = session->room_speakers->lock())
    for (const auto& [voice, name] : **names) ended.transcript.room_names[voice] = name;
  // The streams have ended or were cancelled, so the bridge ends too, if it has not already.
  co_await bridge_end(*session);
  co_return ended;
}

asio::awaitable<std::optional<std::string>> discard_session(Recorder& recorder, base::Runtime& runtime) {
  std::optional<RecordingSession> session = co_await take_session(recorder);
  if (!session) co_return std::nullopt;
  session->session_task.cancel();
  for (const auto& task : session->stream_tasks) task.cancel();
  co_await wind_down(*session, runtime);
  // A take started after the caller ended the running one: its writers go, closing their files.
  {
    auto tracks = recorder.take_tracks->lock_ignoring_poison();
    *tracks = TakeTracks{};
  }
  // The cancelled streams drop their audio channels, which ends a bridge that waits on one.
  co_await bridge_end(*session);
  co_return std::move(session->meeting_id);
}

asio::awaitable<bool> abort_recording(Recorder& recorder, base::Runtime& runtime) {
  (void)co_await finish_take(recorder);
  co_return (co_await discard_session(recorder, runtime)).has_value();
}

}  // namespace brunq::recorder
