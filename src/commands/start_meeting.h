// `start_meeting`: settles what only the command layer knows (the calendar event the meeting belongs to, the
// folder it is filed in, the account's notes setting), starts the recorder, then brings the rest of the program
// into the recording state: the unfinished record, "brunq://recording", the tray and shortcuts, the live panel,
// the automatic audio take and the analytics event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "api/api_error.h"
#include "core/command_args.h"
#include "recorder/start_recording.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
class Context;
}  // namespace brunq::core
namespace brunq::store {
class Store;
}

namespace brunq::commands {

inline constexpr std::string_view kRecordingEvent = "brunq://recording";
inline constexpr std::string_view kMeetingStartedCapture = "meeting_started";
inline constexpr std::string_view kVoiceNoteKind = "voice_note";

struct StartMeetingArgs {
  std::optional<std::string> title;
  std::optional<std::string> microphone;
  std::optional<std::string> kind;  // exactly "voice_note" makes a voice note
  static constexpr auto fields =
      std::tuple{core::field("title", &StartMeetingArgs::title), core::field("microphone", &StartMeetingArgs::microphone),
                 core::field("kind", &StartMeetingArgs::kind)};
};

// The folder a meeting of the calendar event `ical_uid` is filed in, from the answer of GET "/folders": among
// the elements, in their order, that are objects with `archived_at` absent or null, `can_file.available`
// exactly true and `calendar_uids` holding `ical_uid`, the first whose `is_owner` is exactly true, else the
// first; its `id` when that is a text. None otherwise (also when the answer is not a list).
std::optional<std::string> choose_folder(const nlohmann::json& folders, std::string_view ical_uid);

// What the recorder is asked for: the account's notes setting and, for a meeting, the calendar match's title
// (when none was given), its series and the folder of its event. Every failure here is silent.
boost::asio::awaitable<recorder::StartRequest> settle_start_request(core::AppState& state, StartMeetingArgs args);

// What a recorder start of this program runs against: the runtime, the state's client, library and capture,
// the speakers watcher where the platform has one, and the refusal while an update is being installed.
recorder::StartDeps recorder_start_deps(core::Context& context, std::shared_ptr<host::EventSink> events);

// The unfinished record of a started recording: "recording.json" at once when the session holds no library,
// and the heartbeat (with `library` only when the session holds it). A library file found gone under the
// program is told in the start notices, and to the main window through `events`.
void begin_unfinished(core::Context& context, const recorder::StartResult& started,
                      std::shared_ptr<store::Store> library, std::shared_ptr<host::EventSink> events);

// The recorder's start with this program's dependencies (recorder_start_deps) and, once it runs, its unfinished
// record (begin_unfinished); the recorder's error otherwise.
boost::asio::awaitable<std::expected<recorder::StartResult, recorder::RecordingError>> start_recorder(
    core::Context& context, std::shared_ptr<host::EventSink> events, recorder::StartRequest request);

// The command body: the answer {meeting_id, system_audio, system_audio_error}, or the recorder's error.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, api::ApiError>> start_meeting(core::Context& context,
                                                                                          StartMeetingArgs args);

void register_start_meeting_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
