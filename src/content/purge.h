// Removing everything this computer holds about one meeting: its library rows, the cached answers that
// mention it, and its "recordings" and "screenshots" folders.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"

namespace brunq::api {
class ApiClient;
}
namespace brunq::core {
class AppState;
}
namespace brunq::store {
class Store;
}

namespace brunq::content {

// The meeting being recorded now, if any (the recorder's own answer, read under its lock).
using CurrentMeetingFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Purges the meeting unless it is the one being recorded. `data_dir` is the application data folder (none:
// the folders are left alone). Reports nothing; logs "meeting {}: deleted, removed from this PC".
boost::asio::awaitable<void> purge_meeting(std::shared_ptr<core::AppState> state,
                                           std::optional<std::filesystem::path> data_dir, std::string meeting_id,
                                           CurrentMeetingFn current_meeting_id);

// DELETE "/meetings/{id}" on the service, the id escaped as one path segment.
boost::asio::awaitable<api::ApiResult> delete_meeting_on_service(api::ApiClient& client, std::string_view meeting_id);

// A deletion the service refused or did not answer: remembered in the library for `owner_user_id` and counted
// as a failed try, so the uploads pass sends it again after the back-off. A 403 or 404 leaves nothing to delete
// there and remembers nothing.
void remember_failed_deletion(store::Store& library, std::string_view meeting_id, std::string_view owner_user_id,
                              const api::ApiError& error);

// Sends one remembered deletion and settles its row: removed once the service deleted the meeting or answers
// 403 or 404, otherwise counted for a later turn.
boost::asio::awaitable<void> retry_meeting_deletion(std::string meeting_id, std::shared_ptr<api::ApiClient> client,
                                                    std::shared_ptr<store::Store> store);

// The purge after the recorder check: remembers the id as removed, deletes its rows and cached pages,
// removes its folders (only for an id that is a plain folder name) and logs the info line.
void purge_meeting_now(core::AppState& state, const std::optional<std::filesystem::path>& data_dir,
                       std::string_view meeting_id);

}  // namespace brunq::content
