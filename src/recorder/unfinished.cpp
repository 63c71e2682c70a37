/*
 * Leaves a trace of a running recording that the next launch can find: a touched row in the
 * library or, without one, a marker file. begin_unfinished_record writes the first marker if
 * needed and spawns the heartbeat, which then refreshes one or the other each period under the
 * session lock. If the library file disappears, the heartbeat switches to the marker for good.
 * Clearing takes away the marker and the lines kept beside it.
 */
#include "recorder/unfinished.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/test_settings.h"
#include "base/time.h"
#include "base/log.h"
#include "recorder/kept_lines.h"
#include "recorder/log_targets.h"
#include "recorder/take.h"
#include "store/log_targets.h"
#include "store/store.h"

namespace brunq::recorder {

std::chrono::milliseconds heartbeat_period() {
  // Milliseconds keep the fraction of a shortened wait: a twentieth of 30 s is 1500 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::fixed_wait(kHeartbeatPeriod));
}

std::filesystem::path recording_marker_path() { return base::app_data_dir() / kMarkerFileName; }

std::string recording_marker_bytes(std::string_view meeting_id, const std::optional<std::string>& owner_user_id,
                                   std::string_view last_seen) {
  // nlohmann's object keeps its members sorted by their bytes.
  nlohmann::json marker = {{"last_seen", last_seen}, {"meeting_id", meeting_id}};
  if (owner_user_id) marker["owner_user_id"] = *owner_user_id;
  // With the replace handler, bytes that are not UTF-8 become replacement characters, where the
  // default handler would throw.
  return marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_recording_marker(const std::filesystem::path& path, std::string_view meeting_id,
                            const std::optional<std::string>& owner_user_id) {
  // The error_code overload reports failure without throwing. If the folder can't be made, the
  // write below fails too and is ignored as well.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  (void)base::write_file_atomic(path, recording_marker_bytes(meeting_id, owner_user_id, base::now_rfc3339()));
}

void clear_recording_marker(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::filesystem::remove(kept_lines_path(path), ignored);
}

void clear_recording_marker_of(const std::filesystem::path& path, std::string_view meeting_id) {
  // The lines may be kept before a beat has written the marker.
  clear_kept_lines_of(kept_lines_path(path), meeting_id);
  auto text = base::read_file(path);
  if (!text) return;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // leaves the file in place.
  const nlohmann::json marker = nlohmann::json::parse(*text, nullptr, false);
  if (!marker.is_object()) return;
  auto named = marker.find("meeting_id");
  // The type is tested before get_ref, which throws on a value that is not a string.
  if (named == marker.end() || !named->is_string() || named->get_ref<const std::string&>() != meeting_id) return;
  clear_recording_marker(path);
}

namespace {

// The recording lets go of a library whose file is gone: from now on it keeps itself as one without a library.
void let_go_of_library(RecordingSession& session, HeartbeatTarget& target) {
  base::log::warn(store::log_targets::store,
                  "store: the library file was removed or replaced while the program ran; meeting {} is kept "
                  "beside it until the next start",
                  target.meeting_id);
  session.store.reset();
  // `target` is the heartbeat's own copy, so clearing its store sends this beat and the later ones
  // to the marker, and keeps this function from running again.
  target.store.reset();
  if (const auto& take = session.take) {
    const auto written = base::write_file_atomic(take_record_path(take->microphone_file, take->id),
                                                 take_record_text(take->id, session.meeting_id, take->start_ms,
                                                                  std::nullopt));
    if (!written)
      base::log::warn(log_targets::recorder, "recording {}: couldn't keep its record beside its files: {}", take->id,
                      written.error().message());
  }
  // Runs while the heartbeat still holds the session slot.
  if (target.library_gone) target.library_gone();
}

}  // namespace

boost::asio::awaitable<void> run_heartbeat(Recorder& recorder, HeartbeatTarget target) {
  for (;;) {
    co_await recorder.clock.sleep(target.period);
    // The slot is released at the end of each round, so the lock is not held during the sleep.
    auto slot = co_await recorder.session.lock();
    if (!*slot || (*slot)->meeting_id != target.meeting_id) co_return;
    if (target.store && target.store->file_moved()) let_go_of_library(**slot, target);
    // Tested afresh, not as an else: a beat that has just let go of the library writes the marker
    // at once.
    if (target.store) {
      target.store->touch_meeting(target.meeting_id);  // a broken connection lock skips the beat
    } else {
      write_recording_marker(target.marker, target.meeting_id, target.owner_user_id);
    }
  }
}

void begin_unfinished_record(Recorder& recorder, base::Runtime& runtime, HeartbeatTarget target) {
  // The heartbeat sleeps before its first beat, so without this write a crash in the first period
  // would leave no marker.
  if (!target.store) write_recording_marker(target.marker, target.meeting_id, target.owner_user_id);
  runtime.spawn(run_heartbeat(recorder, std::move(target)), "heartbeat");
}

}  // namespace brunq::recorder
