/*
 * Discards the running recording in a fixed order: the take is closed, the session taken out of
 * its slot, the interface reset, and only then the service and the local files are dealt with. The
 * meeting id that discard_session returns drives every later step, so without one the routine
 * stops there. A failed deletion on the service is logged and, when a store and an owner are
 * known, remembered, and the purge still follows.
 */
#include "commands/discard_recording.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/api_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "commands/log_targets.h"
#include "commands/start_meeting.h"
#include "content/content_state.h"
#include "content/notebook.h"
#include "content/purge.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "recorder/accessors.h"
#include "recorder/end_recording.h"
#include "recorder/take.h"
#include "recorder/recorder.h"
#include "recorder/unfinished.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "store/store.h"

namespace brunq::commands {

namespace asio = boost::asio;

asio::awaitable<void> discard_recording(core::Context& context) {
  std::shared_ptr<core::AppState> state = context.state();
  recorder::Recorder& recorder = *state->recorder;

  // The take is closed and thrown away: no upload, no row; its files go with the meeting's folder.
  if (std::optional<recorder::FinishedTake> take = co_await recorder::finish_take(recorder)) {
    // Only the take's row goes here, and only when a local store is open; the meeting's other data
    // waits for the purge at the end.
    if (std::shared_ptr<store::Store> library = state->local_store()) library->delete_recording_row(take->id);
  }

  // Whose deletion it is, should the service not take it now: the recording's owner, else the active account.
  std::optional<std::string> owner = co_await recorder::current_owner_user_id(recorder);
  // The owner has to be read before discard_session empties the slot, as it belongs to the
  // recording. The fallback may also give nothing, and then a failed deletion can't be remembered
  // below.
  if (!owner) owner = core::active_user_id(*state);
  std::optional<std::string> meeting_id = co_await recorder::discard_session(recorder, context.runtime());
  if (!meeting_id) co_return;

  if (state->content) co_await content::reset_notebook(state->content->notebook);
  shell::hide_panel_window(context);
  // The id is passed so that the marker is cleared for this meeting.
  recorder::clear_recording_marker_of(recorder::recording_marker_path(), *meeting_id);
  // The pages, the tray and the shortcuts are brought up to date before the request below, so a
  // slow or unreachable service doesn't keep them showing a recording.
  if (const auto& events = context.events()) events->emit(kRecordingEvent, false);
  shell::refresh_tray(context);
  shell::refresh_shortcuts(context);

  auto deleted = co_await content::delete_meeting_on_service(*state->api_client, *meeting_id);
  if (!deleted) {
    base::log::warn(log_targets::commands, "discard: couldn't delete {}: {}", *meeting_id, deleted.error().message);
    std::shared_ptr<store::Store> library = state->local_store();
    // Kept under the owner's id rather than whichever account is active by now, since the request
    // above may have taken a while.
    if (library && owner) content::remember_failed_deletion(*library, *meeting_id, *owner, deleted.error());
  }

  // The session left the slot above, so the discarded meeting is never the running one here.
  std::weak_ptr<recorder::Recorder> weak = state->recorder;
  // The purge can ask through this which meeting is running at that moment, so a recording begun
  // meanwhile is seen. The weak pointer keeps the callback from holding the recorder alive; once
  // the recorder is gone the answer is that none runs.
  content::CurrentMeetingFn current = [weak]() -> asio::awaitable<std::optional<std::string>> {
    auto r = weak.lock();
    if (!r) co_return std::nullopt;
    co_return co_await recorder::current_meeting_id(*r);
  };
  std::optional<std::filesystem::path> data_dir = base::app_data_dir();
  // The id is moved away here, which is why this comes after every other use of it.
  co_await content::purge_meeting(state, std::move(data_dir), std::move(*meeting_id), std::move(current));
}

void register_discard_recording_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;
  registry.add_async({.name = "discard_recording", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       co_await discard_recording(*call.context);
                       co_return CommandResult(nullptr);
                     });
}

}  // namespace brunq::commands
