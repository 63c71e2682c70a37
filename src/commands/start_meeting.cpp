/*
 * Starts a recording in stages: gather what the request needs, build the recorder's dependencies,
 * start it, then bring the rest of the program into line. Only a failed recorder start ends the
 * command with an error; the calendar, folder, panel and audio take steps are best effort around
 * it. The library is passed along as a shared pointer, and it is dropped when its file has gone,
 * so that the recording marker stands in for it. `start_recorder` joins the recorder's start to
 * its unfinished record, and `start_meeting` adds what the user sees.
 */
#include "commands/start_meeting.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "analytics/analytics.h"
#include "api/api_client.h"
#include "awareness/calendar.h"
#include "base/coro.h"
#include "base/coroutine_frame_warning.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "commands/log_targets.h"
#include "commands/microphone_commands.h"
#include "content/audio_takes.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "native/audio_capture.h"
#include "recorder/kept_lines.h"
#include "recorder/unfinished.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "store/preferences_cache.h"
#include "store/store.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::commands {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool holds_uid(const json& folder, std::string_view ical_uid) {
  auto uids = folder.find("calendar_uids");
  if (uids == folder.end() || !uids->is_array()) return false;
  // The type test must precede `get_ref`, which throws on a value that is not a text. Other
  // entries are skipped, and the match is exact, case included.
  for (const auto& uid : *uids)
    if (uid.is_string() && uid.get_ref<const std::string&>() == ical_uid) return true;
  return false;
}

bool is_candidate(const json& folder, std::string_view ical_uid) {
  if (!folder.is_object()) return false;
  if (auto archived = folder.find("archived_at"); archived != folder.end() && !archived->is_null()) return false;
  auto can_file = folder.find("can_file");
  if (can_file == folder.end() || !can_file->is_object()) return false;
  auto available = can_file->find("available");
  // Compared as JSON, so the text "true" or the number 1 does not count as available.
  if (available == can_file->end() || *available != json(true)) return false;
  return holds_uid(folder, ical_uid);
}

// Shows the live panel on the main loop; a failure is only logged.
asio::awaitable<void> show_panel(core::Context& context) {
  host::HostResult<void> shown = co_await shell::show_panel_window_async(context);
  if (!shown) base::log::warn(log_targets::commands, "couldn't show the panel: {}", shown.error().message);
}

}  // namespace

std::optional<std::string> choose_folder(const json& folders, std::string_view ical_uid) {
  if (!folders.is_array()) return std::nullopt;
  const json* chosen = nullptr;
  // With candidates A (not owned), B (owned) and C (owned), A is taken first as the fallback, then
  // B replaces it and ends the loop. With A alone, A stays.
  for (const auto& folder : folders) {
    if (!is_candidate(folder, ical_uid)) continue;
    if (!chosen) chosen = &folder;
    if (auto owner = folder.find("is_owner"); owner != folder.end() && *owner == json(true)) {
      chosen = &folder;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  // A chosen folder without a text `id` gives none; the search does not go back to another
  // candidate.
  auto id = chosen->find("id");
  if (id == chosen->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

asio::awaitable<recorder::StartRequest> settle_start_request(core::AppState& state, StartMeetingArgs args) {
  recorder::StartRequest request;
  // A missing or unknown kind makes an ordinary meeting.
  request.voice_note = args.kind && *args.kind == kVoiceNoteKind;
  request.microphone = std::move(args.microphone);
  request.title = std::move(args.title);
  // Set before the early return below, because voice notes carry the account's notes setting too.
  request.notes_after_meeting = store::account_preferences(core::active_user_id(state)).notes_after_meeting;
  // A voice note stops here, so it waits for neither the calendar nor the service.
  if (request.voice_note) co_return request;

  std::optional<awareness::CalendarMatch> match = co_await awareness::current_calendar_match(state);
  if (!match) co_return request;
  // Only a missing title is filled in: an empty one that was given counts as given and stays.
  if (!request.title && match->title) request.title = match->title;
  request.series_uid = match->series_uid;
  if (match->ical_uid && state.api_client) {
    // This wait comes before the recorder starts, so a slow answer delays the recording. A failed
    // one just leaves the folder unset.
    api::ApiResult folders = co_await state.api_client->get_json("/folders");
    if (folders) request.folder_id = choose_folder(*folders, *match->ical_uid);
  }
  co_return request;
}

namespace {

// The start notices say that the library went from under the program; a main window open hears it now.
void tell_library_gone(core::AppState& state, const std::shared_ptr<host::EventSink>& events) {
  // Noted in the state first, so that the JSON sent below already includes it.
  state.start_notices.library_gone();
  if (events) events->emit_to("main", core::kStartNoticesEvent, state.start_notices.to_json());
}

}  // namespace

recorder::StartDeps recorder_start_deps(core::Context& context, std::shared_ptr<host::EventSink> events) {
  core::AppState& state = *context.state();
  recorder::StartDeps deps;
  deps.runtime = &context.runtime();
  deps.events = std::move(events);
  deps.client = state.api_client;
  deps.store = state.local_store();
  // A library whose file went from under the program would keep nothing: the recording goes without one, on its
  // marker.
  if (deps.store && deps.store->file_moved()) {
    base::log::warn(log_targets::commands,
                    "store: the library file was removed or replaced while the program ran; the recording is kept "
                    "beside it until the next start");
    // Dropped here, before `start_recorder` takes its copy, so that neither the recorder nor the
    // heartbeat gets the lost library.
    deps.store.reset();
    tell_library_gone(state, deps.events);
  }
  deps.kept_lines = recorder::kept_lines_path(recorder::recording_marker_path());
  deps.capture = state.platform.audio_capture;
  // The watcher needs both services; with either one missing, `speakers` stays unset.
  if (state.platform.desktop_windows && state.platform.accessibility) {
    deps.speakers = recorder::SpeakerWatcherDeps{state.platform.desktop_windows, state.platform.accessibility, {}, {}};
  }
  if (std::shared_ptr<shell::ShellState> shell = state.shell) {
    // The lambda owns a share of the shell, so the flag outlives this call, and it reads the flag
    // afresh each time it is asked. Without a shell no check is set.
    deps.installing_update = [shell] { return shell->updates.installing.load(); };
  }
  return deps;
}

void begin_unfinished(core::Context& context, const recorder::StartResult& started,
                      std::shared_ptr<store::Store> library, std::shared_ptr<host::EventSink> events) {
  // The session's own word decides about the store: a library passed in is left out when
  // `holds_library` is false.
  recorder::HeartbeatTarget target{.meeting_id = started.meeting_id,
                                   .owner_user_id = started.owner_user_id,
                                   .store = started.holds_library ? std::move(library) : nullptr,
                                   .marker = recorder::recording_marker_path()};
  // The callback holds the state and the events by shared pointer, since it can be called long
  // after the start command has ended.
  target.library_gone = [state = context.state(), events = std::move(events)] { tell_library_gone(*state, events); };
  recorder::begin_unfinished_record(*context.state()->recorder, context.runtime(), std::move(target));
}

asio::awaitable<std::expected<recorder::StartResult, recorder::RecordingError>> start_recorder(
    core::Context& context, std::shared_ptr<host::EventSink> events, recorder::StartRequest request) {
  recorder::StartDeps deps = recorder_start_deps(context, events);
  // Copied now because `deps` is moved into the recorder on the next step, while the unfinished
  // record still needs the library.
  std::shared_ptr<store::Store> library = deps.store;
  // An error leaves the coroutine here, so no heartbeat is begun for a recording that never ran.
  BRUNQ_CO_TRY(recorder::StartResult started,
               co_await recorder::start_recording(*context.state()->recorder, std::move(deps), std::move(request)));
  begin_unfinished(context, started, library, std::move(events));
  co_return started;
}

asio::awaitable<std::expected<ordered_json, api::ApiError>> start_meeting(core::Context& context,
                                                                         StartMeetingArgs args) {
  std::shared_ptr<core::AppState> state = context.state();
  // Worked out before `args` is moved into the request below.
  const bool voice_note = args.kind && *args.kind == kVoiceNoteKind;
  (void)stop_level_meter(*state);
  std::shared_ptr<host::EventSink> events = host::EventSink::for_host(context.host());
  // The clock starts before the calendar and folder lookups, so `start_seconds` covers those
  // waits, the recorder's start, the panel and the automatic audio take.
  const auto t0 = std::chrono::steady_clock::now();

  recorder::StartRequest request = co_await settle_start_request(*state, std::move(args));
  auto started = co_await start_recorder(context, events, std::move(request));
  // Nothing has been announced yet, so after a failed start the tray, the shortcuts and the pages
  // need no undoing.
  if (!started) co_return std::unexpected(recorder::to_api_error(started.error()));

  events->emit(kRecordingEvent, true);
  shell::refresh_tray(context);
  shell::refresh_shortcuts(context);
  if (!voice_note) co_await show_panel(context);

  // Applies to voice notes as well. The call is a toggle and counts on no take running this early;
  // if it fails, the recording goes on without saved audio.
  if (store::current_preferences().record_audio_every_meeting) {
    content::TakeContext take{state, &context.runtime(), events, base::app_data_dir()};
    auto toggled = co_await content::toggle_audio_recording(std::move(take));
    if (!toggled) base::log::warn(log_targets::commands, "couldn't start saving audio: {}", toggled.error().message);
  }

  // Fractional seconds: 1500 ms gives 1.5. JSON has no form for infinity or NaN, so such a value
  // is sent as null.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  json properties = {{"kind", voice_note ? "voice_note" : "meeting"},
                     {"mode", "cloud"},
                     {"transcriber", "cloud"},
                     {"start_seconds", std::isfinite(seconds) ? json(seconds) : json(nullptr)}};
  analytics::capture_event(state->analytics, kMeetingStartedCapture, properties);

  ordered_json answer;
  answer["meeting_id"] = started->meeting_id;
  // Both system audio fields are present in each answer, null when there is nothing to tell. An
  // error in the second does not fail the command: the meeting is already recording.
  answer["system_audio"] = started->system_audio_mode
                               ? ordered_json(native::system_audio_mode_name(*started->system_audio_mode))
                               : ordered_json(nullptr);
  answer["system_audio_error"] =
      started->system_audio_error ? ordered_json(*started->system_audio_error) : ordered_json(nullptr);
  co_return answer;
}

void register_start_meeting_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  registry.add_async<StartMeetingArgs>({.name = "start_meeting", .state = true},
                     [](core::CommandCall call, StartMeetingArgs args) -> asio::awaitable<CommandResult> {
                       // `call` is a by-value parameter, so it stays in this coroutine's frame
                       // while `start_meeting` uses the context by reference.
                       auto started = co_await start_meeting(*call.context, std::move(args));
                       if (!started) co_return CommandResult(std::unexpect, core::serialize_api_error(started.error()));
                       co_return CommandResult(std::move(*started));
                     });
  registry.add_event({.name = std::string(kRecordingEvent), .payload = "boolean"});
  registry.add_event({.name = std::string(recorder::kDeviceBackEvent), .payload = "device_back"});
}

}  // namespace brunq::commands

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
