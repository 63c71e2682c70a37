/*
 * Deletes a meeting in two independent places: on the service by request, and on this computer by
 * clearing its rows and folders. A failed request becomes a remembered deletion in the library,
 * which a later retry either removes or counts as failed again. The local purge first asks whether
 * the meeting is being recorded and then runs without suspending.
 */
#include "content/purge.h"

#include <system_error>

#include "api/api_client.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "content/content_state.h"
#include "content/log_targets.h"
#include "core/app_state.h"
#include "store/store.h"

namespace brunq::content {

namespace {

bool nothing_to_delete(const api::ApiError& error) { return error.status == 403 || error.status == 404; }

}  // namespace

// The id is only a view and the body runs only once awaited, so its characters must live until
// then; `path` holds its own copy for the request.
boost::asio::awaitable<api::ApiResult> delete_meeting_on_service(api::ApiClient& client, std::string_view meeting_id) {
  const std::string path = "/meetings/" + base::percent_encode_segment(meeting_id);
  co_return co_await client.send_request(api::Method::Delete, path, std::nullopt, api::AuthMode::Access,
                                         /*raw=*/false);
}

void remember_failed_deletion(store::Store& library, std::string_view meeting_id, std::string_view owner_user_id,
                              const api::ApiError& error) {
  if (nothing_to_delete(error)) return;
  if (library.add_meeting_deletion(meeting_id, owner_user_id))
    library.record_upload_failure(store::UploadKind::deletion, meeting_id, error.message);
}

// Id, client and store are held by value, so they outlast the request whatever the caller does
// meanwhile.
boost::asio::awaitable<void> retry_meeting_deletion(std::string meeting_id, std::shared_ptr<api::ApiClient> client,
                                                    std::shared_ptr<store::Store> store) {
  api::ApiResult deleted = co_await delete_meeting_on_service(*client, meeting_id);
  if (deleted || nothing_to_delete(deleted.error())) {
    store->remove_meeting_deletion(meeting_id);
    base::log::info(log_targets::uploads, "meeting {}: deleted on the service", meeting_id);
    co_return;
  }
  base::log::warn(log_targets::uploads, "meeting {}: not deleted on the service yet: {}", meeting_id,
                  deleted.error().message);
  // Passes on the wait the service asked for, if any, with the failure.
  store->record_upload_failure(store::UploadKind::deletion, meeting_id, deleted.error().message,
                               deleted.error().retry_after);
}

void purge_meeting_now(core::AppState& state, const std::optional<std::filesystem::path>& data_dir,
                       std::string_view meeting_id) {
  // Marked as removed before rows and folders go, so whoever consults the set during the deletion
  // already finds the id there.
  if (state.content)
    if (auto removed = state.content->removed_meetings.lock()) (*removed)->insert(std::string(meeting_id));

  if (auto store = state.local_store()) store->purge_meeting_rows(meeting_id);

  // The id names one folder directly below each of the two; anything else could reach outside them.
  // remove_all deletes a symbolic link itself, never what it points to.
  if (data_dir && base::is_plain_folder_name(meeting_id)) {
    for (const char* folder : {"recordings", "screenshots"}) {
      std::error_code ec;
      // The error-code overload does not throw on a file system error, so trouble with one folder
      // still lets the other be tried; a folder that does not exist is no error.
      std::filesystem::remove_all(*data_dir / folder / meeting_id, ec);
    }
  }

  base::log::info(log_targets::uploads, "meeting {}: deleted, removed from this PC", meeting_id);
}

boost::asio::awaitable<void> purge_meeting(std::shared_ptr<core::AppState> state,
                                           std::optional<std::filesystem::path> data_dir, std::string meeting_id,
                                           CurrentMeetingFn current_meeting_id) {
  // An empty function skips the check and purges at once.
  if (current_meeting_id) {
    auto current = co_await current_meeting_id();
    if (current && *current == meeting_id) co_return;
  }
  purge_meeting_now(*state, data_dir, meeting_id);
}

}  // namespace brunq::content
