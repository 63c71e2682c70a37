// The unfinished-recording marker and the heartbeat: what lets the next launch finish a meeting whose recording
// never stopped. With a library open the meeting's row carries it (its `last_seen_at` moves forward); without
// one, the small file "recording.json" in the application data folder does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime.h"
#include "base/task_clock.h"
#include "recorder/recorder.h"

namespace brunq::store {
class Store;
}

namespace brunq::recorder {

inline constexpr std::string_view kMarkerFileName = "recording.json";
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};

// kHeartbeatPeriod, or a twentieth of it in a test run that shortens its fixed waits.
std::chrono::milliseconds heartbeat_period();

// The application data folder joined with "recording.json".
std::filesystem::path recording_marker_path();

// The marker's bytes: compact JSON, members in byte order ("last_seen", "meeting_id", then "owner_user_id"
// when the owner is known), UTF-8, no trailing newline.
std::string recording_marker_bytes(std::string_view meeting_id, const std::optional<std::string>& owner_user_id,
                                   std::string_view last_seen);

// Replaces the marker at `path` in one step (a crash leaves the old marker or the new one, never a torn one),
// its folders made first, stamped with the current time. Every failure is ignored without a log line.
void write_recording_marker(const std::filesystem::path& path, std::string_view meeting_id,
                            const std::optional<std::string>& owner_user_id);
// Removes the marker and the lines kept beside it (kept_lines.h); every failure, a missing file included, is
// ignored.
void clear_recording_marker(const std::filesystem::path& path);
// Removes the marker, and the lines kept beside it, only when they are `meeting_id`'s: another meeting's (one a
// crash left, or the next recording's) stay for the recovery. Failures are ignored as above.
void clear_recording_marker_of(const std::filesystem::path& path, std::string_view meeting_id);

// What the heartbeat of one recording keeps up to date.
struct HeartbeatTarget {
  std::string meeting_id;
  std::optional<std::string> owner_user_id;
  std::shared_ptr<store::Store> store;  // none: the marker at `marker` is rewritten instead
  std::filesystem::path marker;
  std::chrono::milliseconds period = heartbeat_period();
  // Called once when the library's file turns out removed or replaced under the program.
  std::function<void()> library_gone;
};

// Every `period` on `clock`: ends when the running recording is not `meeting_id` any more; otherwise moves the
// row's `last_seen_at` forward (with a library) or rewrites the marker, holding the session slot from the check
// through the write, so that a stop that finishes the meeting and clears the marker cannot be overtaken by a
// beat. Never cancelled: it ends at the first beat after its recording has stopped.
// A library whose file was removed or replaced under the program is let go at the beat that finds it: one
// warning, `library_gone`, and the recording goes on as one without a library (the session's library dropped,
// the marker written, a running take's record written beside its files), so that the next launch finishes the
// meeting and sends the take.
boost::asio::awaitable<void> run_heartbeat(Recorder& recorder, HeartbeatTarget target);

// The start of a recording's unfinished record: the marker when the session holds no library, and the
// heartbeat, spawned on `runtime`.
void begin_unfinished_record(Recorder& recorder, base::Runtime& runtime, HeartbeatTarget target);

}  // namespace brunq::recorder
