#include "content/uploads_task.h"

#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/parked_client.h"
#include "base/coroutine_frame_warning.h"
#include "base/runtime.h"
#include "base/test_settings.h"
#include "base/wake_signal.h"
#include "content/notebook.h"
#include "content/purge.h"
#include "content/take_upload.h"
#include "content/uploads.h"
#include "core/app_state.h"
#include "core/context.h"
#include "core/start_notices.h"
#include "host/event_sink.h"
#include "recorder/accessors.h"
#include "recorder/finished_record.h"
#include "recorder/recorder.h"
#include "recorder/recovery.h"
#include "recorder/start_formats.h"

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_BEGIN

namespace brunq::content {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A discarded meeting still to be deleted on the service.
struct PendingDeletion {
  std::string meeting_id;
};

// One work item of a parked account, with its row.
using PendingUpload = std::variant<store::UnfinishedMeeting, store::PendingRecording, store::PendingScreenshot,
                                   store::PendingNote, PendingDeletion>;

// Whether the account may send its meetings' work: a failed request says no; only a boolean false
// `cloud_meetings.available` says no in an answer.
asio::awaitable<bool> cloud_meetings_allowed(api::ApiClient& client) {
  api::ApiResult features = co_await client.get_json("/policy/features");
  if (!features) co_return false;
  co_return recorder::feature_available(*features, "cloud_meetings");
}

TakeUploader uploader_for(const UploadsTask& task, std::shared_ptr<api::ApiClient> client) {
  return TakeUploader{std::move(client), task.state->platform.m4a_encoder,
                      task.runtime->blocking_pool().get_executor()};
}

// The active account's meetings an earlier stop or run left unfinished, but the running one (a meeting being
// stopped is the stop's: its claim turns this finish away), each when its back-off allows.
asio::awaitable<void> finish_active_meetings(const UploadsTask& task, api::ApiClient& client,
                                             const std::shared_ptr<store::Store>& store, const std::string& user_id,
                                             const std::optional<std::string>& workspace,
                                             const std::optional<std::string>& running_meeting) {
  base::TaskClock& clock = task.runtime->clock();
  std::size_t finished_now = 0;
  const std::vector<store::UnfinishedMeeting> meetings = store->unfinished_meeting_rows(user_id, workspace, running_meeting);
  for (const store::UnfinishedMeeting& meeting : meetings) {
    if (running_meeting && *running_meeting == meeting.id) continue;
    if (!task.finish_backoff->due(meeting.id, clock.monotonic())) continue;
    std::optional<std::chrono::seconds> retry_after;
    if (co_await recorder::finish_unfinished_meeting(client, *store, meeting, *task.unreadable,
                                                     recorder::finished_records(), &finished_now, &retry_after)) {
      task.finish_backoff->forget(meeting.id);
    } else {
      task.finish_backoff->failed(meeting.id, clock.monotonic(), retry_after);
    }
  }
  if (finished_now > 0 && task.finished_meetings) task.finished_meetings(finished_now);
}

asio::awaitable<void> serve_active(const UploadsTask& task, const std::shared_ptr<store::Store>& store,
                                   const std::string& user_id, bool launch) {
  core::AppState& state = *task.state;
  std::shared_ptr<api::ApiClient> client = state.api_client;
  if (!client) co_return;
  const std::optional<std::string> workspace = core::current_organization_id(state);
  // Besides a launch's cut-off takes: those whose end a stop could not write (a full disk), ended here on their
  // files once there is room rather than at the next launch.
  const std::shared_ptr<recorder::UnendedTakes> left_unended =
      state.recorder ? state.recorder->unended_takes : nullptr;
  const bool stop_left_unended = left_unended && !left_unended->empty();
  std::vector<store::PendingRecording> recordings =
      store->pending_recording_rows(user_id, workspace, launch || stop_left_unended);
  if (!launch)
    std::erase_if(recordings,
                  [&](const store::PendingRecording& row) { return !row.ended && !left_unended->contains(row.id); });
  // Read after the rows: a take that started before they were read is the running one here, never a cut-off one.
  std::optional<std::string> running_take;
  std::optional<std::string> running_meeting;
  if (state.recorder) {
    running_take = co_await recorder::current_take_id(*state.recorder);
    running_meeting = co_await recorder::current_meeting_id(*state.recorder);
  }
  if (task.unreadable) co_await finish_active_meetings(task, *client, store, user_id, workspace, running_meeting);
  for (store::PendingRecording& row : recordings) {
    if (running_take && *running_take == row.id) continue;  // still being written
    co_await upload_recording(std::move(row), uploader_for(task, client), store);
  }
  std::vector<store::PendingScreenshot> screenshots = store->pending_screenshot_rows(user_id, workspace);
  for (store::PendingScreenshot& row : screenshots) co_await upload_screenshot(std::move(row), client, store);
  std::vector<store::PendingNote> notes = store->pending_note_rows(user_id, workspace);
  for (store::PendingNote& row : notes) {
    if (running_meeting && *running_meeting == row.meeting_id) continue;  // the running notebook sends its own
    co_await sync_note(std::move(row), client, store);
  }
  for (std::string& id : store->pending_meeting_deletions(user_id))
    co_await retry_meeting_deletion(std::move(id), client, store);
}

asio::awaitable<void> serve_parked(const UploadsTask& task, const std::shared_ptr<store::Store>& store,
                                   const api::Parked& account, bool launch) {
  const std::string& user = account.user_id;
  const std::optional<std::string>& workspace = account.organization_id;
  std::vector<PendingUpload> items;
  for (auto& row : store->unfinished_meeting_rows(user, workspace, std::nullopt)) items.emplace_back(std::move(row));
  for (auto& row : store->pending_recording_rows(user, workspace, launch)) items.emplace_back(std::move(row));
  for (auto& row : store->pending_screenshot_rows(user, workspace)) items.emplace_back(std::move(row));
  for (auto& row : store->pending_note_rows(user, workspace)) items.emplace_back(std::move(row));
  for (auto& id : store->pending_meeting_deletions(user)) items.emplace_back(PendingDeletion{std::move(id)});
  if (items.empty()) co_return;

  core::AppState& state = *task.state;
  if (!state.api_client) co_return;
  const std::string app_id = state.config.app_id;
  {
    std::optional<api::ParkedClient> parked =
        co_await api::parked_account_client(state.api_client, app_id, user, task.accounts_file);
    if (!parked) co_return;
    const bool allowed = co_await cloud_meetings_allowed(*parked->client);
    if (!allowed) co_return;
  }  // the client and the account's lock go before the items

  for (PendingUpload& item : items) {
    std::optional<api::ParkedClient> parked =
        co_await api::parked_account_client(state.api_client, app_id, user, task.accounts_file);
    if (!parked) co_return;  // the rest waits for a later pass
    std::shared_ptr<api::ApiClient> client = parked->client;
    if (auto* meeting = std::get_if<store::UnfinishedMeeting>(&item)) {
      if (task.unreadable) (void)co_await recorder::finish_unfinished_meeting(*client, *store, *meeting, *task.unreadable);
    } else if (auto* recording = std::get_if<store::PendingRecording>(&item)) {
      co_await upload_recording(std::move(*recording), uploader_for(task, client), store);
    } else if (auto* screenshot = std::get_if<store::PendingScreenshot>(&item)) {
      co_await upload_screenshot(std::move(*screenshot), client, store);
    } else if (auto* note = std::get_if<store::PendingNote>(&item)) {
      co_await sync_note(std::move(*note), client, store);
    } else if (auto* deletion = std::get_if<PendingDeletion>(&item)) {
      co_await retry_meeting_deletion(std::move(deletion->meeting_id), client, store);
    }
  }
}

}  // namespace

asio::awaitable<void> sync_note(store::PendingNote note, std::shared_ptr<api::ApiClient> client,
                                std::shared_ptr<store::Store> store) {
  const std::string path = notebook_path(note.meeting_id);
  json body = {{"text", note.text}, {"revision", note.revision}};
  api::ApiResult put = co_await client->send_request(api::Method::Put, path, std::move(body), api::AuthMode::Access);
  if (put) {
    store->mark_notes_synced(note.meeting_id, note.text, answer_revision(*put, next_revision(note.revision)));
    co_return;
  }
  const std::uint16_t status = put.error().status;
  if (status == 403 || status == 404) {
    store->mark_notes_synced(note.meeting_id, note.text, note.revision);
    co_return;
  }
  if (status != 409) {
    store->record_upload_failure(store::UploadKind::note, note.meeting_id, put.error().message, put.error().retry_after);
    co_return;
  }
  api::ApiResult current = co_await client->get_json(path);
  if (current && current->is_object()) {
    auto text = current->find("text");
    if (text != current->end() && text->is_string() && text->get_ref<const std::string&>() == note.text) {
      store->mark_notes_synced(note.meeting_id, note.text, answer_revision(*current, note.revision));
      co_return;
    }
  }
  store->record_upload_failure(store::UploadKind::note, note.meeting_id, kNoteChangedElsewhere);
}

asio::awaitable<void> uploads_pass(const UploadsTask& task, bool launch) {
  std::shared_ptr<store::Store> store = task.state->local_store();
  if (!store) co_return;
  // A finish whose bookkeeping could not be written (a full disk) is written as soon as it can be.
  (void)recorder::finished_records().flush();
  if (std::optional<std::string> user = core::active_user_id(*task.state))
    co_await serve_active(task, store, *user, launch);

  const std::optional<std::string> active = core::active_user_id(*task.state);
  const api::SavedAccounts saved = api::load_saved_accounts(task.accounts_file);
  for (const api::Parked& account : saved.parked) {
    if (active && *active == account.user_id) continue;
    co_await serve_parked(task, store, account, launch);
  }
}

asio::awaitable<void> uploads_task(UploadsTask task) {
  base::TaskClock& clock = task.runtime->clock();
  co_await clock.sleep(task.delay);
  bool launch = true;
  for (;;) {
    // Takes cut off by an earlier run are looked for until a pass has served the active account: a pass before
    // the account is known (nobody signed in yet, or the page has not named the account yet) would miss them.
    const bool serves_active = task.state->local_store() && core::active_user_id(*task.state);
    co_await uploads_pass(task, launch);
    if (serves_active) launch = false;
    // A wake-up (one given earlier ends the wait at once) or the interval, whichever comes first.
    auto interval = clock.sleep(task.interval);
    co_await base::raised_or(task.state->uploads_wake, std::move(interval));
  }
}

asio::awaitable<void> uploads_task(core::Context& app) {
  UploadsTask task{.state = app.state(),
                   .runtime = &app.runtime(),
                   .accounts_file = api::accounts_file_path(),
                   .unreadable = &recorder::unreadable_transcripts(),
                   .delay = base::fixed_wait(kUploadsDelay),
                   .interval = base::fixed_wait(kUploadsInterval)};
  // As the launch's recovery does: the start notices count them, and the main window hears of it.
  task.finished_meetings = [state = app.state(), events = app.events()](std::size_t count) {
    state->start_notices.recovered(count);
    if (events) events->emit_to("main", core::kStartNoticesEvent, state->start_notices.to_json());
  };
  co_await uploads_task(std::move(task));
}

}  // namespace brunq::content

BRUNQ_SILENCE_COROUTINE_FRAME_DELETE_END
