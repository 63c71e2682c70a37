// What the pages ask about the running recording: whether one runs, its meeting id, its status and its lines, and the meetings this computer keeps. Each read
// waits for the recorder's session slot by itself, so a query sent while a start holds the slot answers once
// the start has finished or failed. None of them changes anything or fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace brunq::core {
class CommandRegistry;
class AppState;
}
namespace brunq::recorder {
struct Recorder;
}

namespace brunq::commands {

// {meeting_id, voice_note, elapsed_ms, paused, muted, recording_audio, in_person, lost_devices} of the running
// recording, or null while idle (whatever the switches hold). `lost_devices` names, by channel ("microphone",
// "system"), each capture device told lost and not yet told back: its name, or null when unknown; {} when none.
boost::asio::awaitable<nlohmann::ordered_json> recording_status(recorder::Recorder& recorder);

// The running meeting's final lines so far, as "brunq://transcript" payloads in the library's order (by start);
// those kept beside the marker for a recording without a library; [] while idle, and when they cannot be read. A
// page that opens (or reloads) during a meeting shows them before the lines that follow.
boost::asio::awaitable<nlohmann::ordered_json> live_transcript(recorder::Recorder& recorder);

// The signed-in user's meetings recorded on this computer, the latest first (at most 200):
// [{id, started_at, ended_at, line_count, title, kind}], ended_at null while unknown, line_count the library's
// lines of it, title and kind from the cached copy of its page (null without one, and title null for an untitled
// meeting); [] when signed out or without a library. A list whose service read got no answer shows them.
nlohmann::ordered_json local_meetings(core::AppState& state);

// `is_recording`, `current_meeting`, `recording_status`, `live_transcript` and `local_meetings`.
void register_recording_status_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
