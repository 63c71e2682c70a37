#include "commands/stop_meeting.h"

#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "analytics/analytics.h"
#include "api/api_client.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "base/time.h"
#include "commands/log_targets.h"
#include "content/audio_takes.h"
#include "content/content_state.h"
#include "content/notebook.h"
#include "content/take_upload.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "recorder/accessors.h"
#include "recorder/end_recording.h"
#include "recorder/finish_meeting.h"
#include "recorder/finished_record.h"
#include "recorder/take.h"
#include "recorder/recorder.h"
#include "recorder/session_task.h"
#include "recorder/unfinished.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "store/store.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::commands {

namespace asio = boost::asio;

namespace {

void emit_all(const std::shared_ptr<host::EventSink>& events, std::string_view event, bool value) {
  if (events) events->emit(event, value);
}

// The lines of the stop's transcript that the library does not hold (every line without a library, or when
// its lines cannot be read).
std::vector<store::StoredSegment> unstored_lines(store::Store* library, const std::string& meeting_id,
                                                 const recorder::MeetingTranscript& transcript) {
  std::vector<store::StoredSegment> lines = recorder::rows_from_transcript(transcript);
  if (!library) return lines;
  auto stored = library->meeting_segments(meeting_id);
  if (!stored) return lines;
  std::set<std::string> ids;
  for (const auto& row : *stored) ids.insert(row.id);
  std::erase_if(lines, [&](const store::StoredSegment& line) { return ids.contains(line.id); });
  return lines;
}

}  // namespace

asio::awaitable<std::expected<StopAnswer, api::ApiError>> complete_meeting(core::AppState& state,
                                                                           base::TaskClock& clock,
                                                                           const recorder::EndedRecording& ended) {
  const std::string& id = ended.meeting_id;
  const std::string ended_at = ended.ended_at.empty() ? base::format_rfc3339(clock.now()) : ended.ended_at;
  // The session's library: none when the recording wrote no rows (the marker stands for it then).
  const std::shared_ptr<store::Store>& library = ended.store;
  if (library && !library->end_meeting(id, ended_at))
    base::log::warn(log_targets::commands, "meeting {}: its end is kept beside the library only", id);

  // The finished record goes first, so that a launch that finds the meeting unfinished does not finish it again
  // from a partial library; it keeps the lines the library does not hold until the service has them.
  const recorder::MeetingTranscript& transcript = ended.transcript;
  recorder::FinishedRecords& records = recorder::finished_records();
  recorder::FinishedEntry entry{.ended_at = ended_at,
                                .lines = transcript.segments.size(),
                                .notes = ended.notes_allowed && !transcript.segments.empty(),
                                .done = false,
                                .sent = false,
                                .unstored = unstored_lines(library.get(), id, transcript)};
  if (!records.put(id, entry))
    base::log::warn(log_targets::commands, "meeting {}: couldn't keep a record of its finish", id);
  recorder::FinishSteps steps{.segments = true,
                              .notes = entry.notes,
                              .before_notes =
                                  [&] {
                                    entry.notes = false;
                                    (void)records.put(id, entry);
                                  },
                              .after_segments = [&] {
                                entry.sent = true;
                                (void)records.put(id, entry);
                              }};
  BRUNQ_CO_TRY(const bool notes_started,
               co_await recorder::finish_meeting_steps(*state.api_client, id, transcript.segments, ended_at,
                                                       transcript.line_speakers, transcript.room_names, steps));
  // The lines the library refused during the recording go in before its row is completed; without room the
  // record keeps them, and the next pass of the background uploads (or the next launch) stores them.
  const bool row_completed =
      !library || (recorder::store_unstored_lines(*library, id, entry.unstored) &&
                   library->mark_meeting_completed(id, ended_at));
  recorder::clear_recording_marker_of(recorder::recording_marker_path(), id);
  if (row_completed) {
    records.remove(id);
  } else {
    // The next launch only marks the row.
    entry.done = true;
    (void)records.put(id, entry);
    base::log::warn(log_targets::commands, "meeting {}: finished, but its library row couldn't be marked yet", id);
  }
  // Only what the session itself handed over counts as its lines; a transcript rebuilt from the library is
  // sent, but is not the session's.
  const std::uint64_t lines = ended.from_session ? transcript.segments.size() : 0;
  co_return StopAnswer{id, lines, notes_started};
}

nlohmann::ordered_json stop_answer_json(const StopAnswer& answer) {
  nlohmann::ordered_json out;
  out["meeting_id"] = answer.meeting_id;
  out["lines"] = answer.lines;
  out["notes_started"] = answer.notes_started;
  return out;
}


asio::awaitable<std::expected<StopAnswer, api::ApiError>> stop_meeting_flow(core::Context& context) {
  std::shared_ptr<core::AppState> state = context.state();
  recorder::Recorder& recorder = *state->recorder;
  base::Runtime& runtime = context.runtime();
  const std::shared_ptr<host::EventSink>& events = context.events();

  // The running take first: it is sent even when the rest of the stop fails.
  if (std::optional<recorder::FinishedTake> take = co_await recorder::finish_take(recorder)) {
    emit_all(events, content::kAudioRecordingEvent, false);
    if (take->row_unended && events)
      recorder::emit_recording_problem(*events, transcription::ChannelKind::Microphone,
                                       std::string(kTakeEndWaitsText), true);
    content::spawn_take_upload(*state, runtime, std::move(*take));
  }

  if (state->content) {
    auto pushed = co_await content::push_notebook(state->content->notebook, *state->api_client);
    if (!pushed)
      base::log::warn(log_targets::commands, "notebook: couldn't save before the meeting ended: {}",
                      pushed.error().message);
  }

  std::optional<std::uint64_t> duration_seconds;
  if (auto elapsed = co_await recorder::current_meeting_elapsed(recorder))
    duration_seconds = elapsed->elapsed_ms / 1000;

  const base::TaskClock::Monotonic stop_began = runtime.clock().monotonic();

  std::expected<StopAnswer, api::ApiError> result = std::unexpected(api::ApiError{});
  auto ended = co_await recorder::end_recording(recorder, runtime, base::fixed_wait(recorder::kSessionResultLimit));
  if (!ended) {
    result = std::unexpected(std::move(ended.error()));
  } else {
    result = co_await complete_meeting(*state, runtime.clock(), *ended);
  }

  if (state->content) co_await content::reset_notebook(state->content->notebook);

  if (result && duration_seconds) {
    const std::chrono::duration<double> finish = runtime.clock().monotonic() - stop_began;
    const double seconds = finish.count();
    nlohmann::json properties = {{"kind", "meeting"},
                                 {"mode", "cloud"},
                                 {"duration_seconds", *duration_seconds},
                                 {"line_count", result->lines},
                                 {"finish_seconds", std::isfinite(seconds) ? nlohmann::json(seconds) : nullptr}};
    analytics::capture_event(state->analytics, kMeetingEndedEvent, properties);
  }

  emit_all(events, kRecordingEvent, false);
  shell::refresh_tray(context);
  shell::refresh_shortcuts(context);
  co_return result;
}

void register_stop_meeting_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;

  registry.add_async({.name = "stop_meeting", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto stopped = co_await stop_meeting_flow(*call.context);
    if (!stopped) co_return CommandResult(std::unexpect, core::serialize_api_error(stopped.error()));
    co_return CommandResult(stop_answer_json(*stopped));
  });
}

}  // namespace brunq::commands

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
