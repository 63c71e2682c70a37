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

namespace brunq::core {
class AppState;
}

namespace brunq::content {

// The meeting being recorded now, if any (the recorder's own answer, read under its lock).
using CurrentMeetingFn = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Purges the meeting unless it is the one being recorded. `data_dir` is the application data folder (none:
// the folders are left alone). Reports nothing; logs "meeting {}: deleted, removed from this PC".
boost::asio::awaitable<void> purge_meeting(std::shared_ptr<core::AppState> state,
                                           std::optional<std::filesystem::path> data_dir, std::string meeting_id,
                                           CurrentMeetingFn current_meeting_id);

// The purge after the recorder check: remembers the id as removed, deletes its rows and cached pages,
// removes its folders (only for an id that is a plain folder name) and logs the info line.
void purge_meeting_now(core::AppState& state, const std::optional<std::filesystem::path>& data_dir,
                       std::string_view meeting_id);

}  // namespace brunq::content
