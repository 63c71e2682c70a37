#include "content/purge.h"

#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "content/content_state.h"
#include "content/log_targets.h"
#include "core/app_state.h"
#include "store/store.h"

namespace brunq::content {

void purge_meeting_now(core::AppState& state, const std::optional<std::filesystem::path>& data_dir,
                       std::string_view meeting_id) {
  if (state.content)
    if (auto removed = state.content->removed_meetings.lock()) (*removed)->insert(std::string(meeting_id));

  if (auto store = state.local_store()) store->purge_meeting_rows(meeting_id);

  // The id names one folder directly below each of the two; anything else could reach outside them.
  // remove_all deletes a symbolic link itself, never what it points to.
  if (data_dir && base::is_plain_folder_name(meeting_id)) {
    for (const char* folder : {"recordings", "screenshots"}) {
      std::error_code ec;
      std::filesystem::remove_all(*data_dir / folder / meeting_id, ec);
    }
  }

  base::log::info(log_targets::uploads, "meeting {}: deleted, removed from this PC", meeting_id);
}

boost::asio::awaitable<void> purge_meeting(std::shared_ptr<core::AppState> state,
                                           std::optional<std::filesystem::path> data_dir, std::string meeting_id,
                                           CurrentMeetingFn current_meeting_id) {
  if (current_meeting_id) {
    auto current = co_await current_meeting_id();
    if (current && *current == meeting_id) co_return;
  }
  purge_meeting_now(*state, data_dir, meeting_id);
}

}  // namespace brunq::content
