/*
 * Starts and stops audio takes of the running meeting and tells the pages whether one is running.
 * One command toggles: the recorder is asked whether a take is active, and that answer alone
 * chooses between stopping and starting, so no flag is kept here. A stop hands the finished take
 * to its upload, while a start needs a current meeting and a folder to record into. The event goes
 * out only after the recorder has finished or opened the take.
 */
#include "content/audio_takes.h"

#include <optional>
#include <string>
#include <utility>

#include "base/paths.h"
#include "content/take_upload.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "recorder/take.h"

namespace brunq::content {

namespace {

// A take that could not be opened, in the form the page reads.
api::ApiError record_failed(const recorder::RecordingError& error) {
  return api::ApiError{error.message, "record_failed", 0};
}

void emit(const std::shared_ptr<host::EventSink>& events, bool running) {
  if (events) events->emit(kAudioRecordingEvent, running);
}

}  // namespace

boost::asio::awaitable<bool> is_recording_audio(core::AppState& state) {
  co_return co_await recorder::audio_take_active(*state.recorder);
}

// The context is taken by value, so the coroutine's own frame keeps the state and the event sink
// alive across every suspension; `runtime` is a bare pointer and must outlive the call.
boost::asio::awaitable<std::expected<bool, api::ApiError>> toggle_audio_recording(TakeContext context) {
  core::AppState& state = *context.state;
  recorder::Recorder& recorder = *state.recorder;

  if (co_await recorder::audio_take_active(recorder)) {
    std::optional<recorder::FinishedTake> finished = co_await recorder::finish_take(recorder);
    // The upload is spawned and not awaited, so the page gets its answer without waiting for it.
    // When finish_take yields no take there is nothing to upload, yet the stop is still announced
    // and answered false.
    if (finished) spawn_take_upload(state, *context.runtime, std::move(*finished));
    emit(context.events, false);
    co_return false;
  }

  // Checked before anything is opened, so a start without a meeting returns with no take begun and
  // no event sent.
  if (!co_await recorder::current_meeting_id(recorder))
    co_return std::unexpected(api::ApiError{"no meeting", "no_meeting", 0});

  std::filesystem::path recordings = context.data_dir / "recordings";
  auto opened = co_await recorder::open_take(recorder, std::move(recordings));
  if (!opened) co_return std::unexpected(record_failed(opened.error()));
  emit(context.events, true);
  co_return true;
}

void register_take_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;

  registry.add_async({.name = "is_recording_audio", .state = true},
                     [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
                       const bool active = co_await is_recording_audio(*call.state);
                       co_return CommandResult(active);
                     });

  registry.add_async({.name = "toggle_audio_recording", .state = true},
                     [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
                       TakeContext context{call.state, &call.context->runtime(), call.context->events(),
                                           base::app_data_dir()};
                       auto toggled = co_await toggle_audio_recording(std::move(context));
                       if (!toggled) co_return CommandResult(std::unexpect, core::serialize_api_error(toggled.error()));
                       co_return CommandResult(*toggled);
                     });

  registry.add_event({.name = std::string(kAudioRecordingEvent), .payload = "boolean"});
}

}  // namespace brunq::content
