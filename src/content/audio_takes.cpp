#include "content/audio_takes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/poisonable.h"
#include "content/purge.h"
#include "content/take_upload.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "recorder/accessors.h"
#include "recorder/finish_take.h"
#include "recorder/recorder.h"
#include "store/store.h"

namespace brunq::content {

namespace {

api::ApiError record_failed(std::string message) { return api::ApiError{std::move(message), "record_failed", 0}; }

void emit(const std::shared_ptr<host::EventSink>& events, bool running) {
  if (events) events->emit(kAudioRecordingEvent, running);
}

// The part of a start that runs with the session slot held: folder, files, first record, tracks and take.
std::expected<void, api::ApiError> start_take(recorder::Recorder& recorder, recorder::RecordingSession& session,
                                              const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(record_failed(ec.message()));

  const std::string id = base::new_uuid_v4();
  const std::filesystem::path microphone_file = folder / (id + "-microphone.wav");
  std::optional<std::filesystem::path> system_file;
  if (std::ranges::find(session.channels, recorder::ChannelKind::System) != session.channels.end())
    system_file = folder / (id + "-system.wav");

  recorder::TakeTracks tracks;
  auto microphone = recorder::create_track_writer(microphone_file);
  if (!microphone) return std::unexpected(record_failed(native::fmt_native_error(microphone.error())));
  tracks.microphone = std::move(*microphone);
  if (system_file) {
    auto system = recorder::create_track_writer(*system_file);
    if (!system) return std::unexpected(record_failed(native::fmt_native_error(system.error())));
    tracks.system = std::move(*system);
  }

  const std::uint64_t start_ms = recorder::elapsed_ms(session.started, recorder.clock.monotonic());

  // The row when the recording writes to the library; the record file otherwise, and also when the row could
  // not be written, so that the take is still found and sent.
  bool row_written = false;
  if (session.store && session.owner_user_id)
    row_written = session.store->insert_recording_row(id, session.meeting_id, *session.owner_user_id,
                                                      static_cast<std::int64_t>(start_ms), microphone_file,
                                                      system_file);
  if (!row_written) {
    auto written = base::write_file_atomic(take_record_path(microphone_file, id),
                                           take_record_text(id, session.meeting_id, start_ms, std::nullopt));
    if (!written) return std::unexpected(record_failed(written.error().message()));
  }

  {
    auto slot = recorder.take_tracks->lock();
    if (!slot) return std::unexpected(record_failed(std::string(base::kPoisonedText)));
    **slot = std::move(tracks);
  }
  session.take = recorder::AudioTake{id, microphone_file, system_file, start_ms};
  return {};
}

}  // namespace

boost::asio::awaitable<bool> is_recording_audio(core::AppState& state) {
  co_return co_await recorder::audio_take_active(*state.recorder);
}

boost::asio::awaitable<std::expected<bool, api::ApiError>> toggle_audio_recording(TakeContext context) {
  core::AppState& state = *context.state;
  recorder::Recorder& recorder = *state.recorder;

  if (co_await recorder::audio_take_active(recorder)) {
    std::optional<recorder::FinishedTake> finished = co_await recorder::finish_take(recorder);
    if (finished) spawn_take_upload(state, *context.runtime, std::move(*finished));
    emit(context.events, false);
    co_return false;
  }

  if (!co_await recorder::current_meeting_id(recorder))
    co_return std::unexpected(api::ApiError{"no meeting", "no_meeting", 0});

  {
    auto slot = co_await recorder.session.lock();
    if (!*slot) co_return std::unexpected(record_failed("not recording"));
    recorder::RecordingSession& session = **slot;
    if (!session.take) {
      // The id comes from the service and names a folder: it must stay one folder below "recordings".
      if (!is_plain_folder_name(session.meeting_id))
        co_return std::unexpected(record_failed("the meeting id cannot name a folder"));
      const std::filesystem::path folder = context.data_dir / "recordings" / session.meeting_id;
      if (auto started = start_take(recorder, session, folder); !started)
        co_return std::unexpected(std::move(started.error()));
    }
  }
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
