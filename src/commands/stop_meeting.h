// Stopping the running meeting: its take is closed and sent, its notebook saved, the recorder stopped, its end
// written to the library, the meeting completed on the service, and the interface, the tray and the global
// shortcuts told that nothing records any more. The tray's quit runs the same flow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "commands/start_meeting.h"

namespace brunq::base {
class TaskClock;
}
namespace brunq::core {
class AppState;
class CommandRegistry;
class Context;
}  // namespace brunq::core
namespace brunq::recorder {
struct EndedRecording;
}

namespace brunq::commands {

inline constexpr std::string_view kMeetingEndedEvent = "meeting_ended";
// Told with the take's recording problem when the stop could not end the take for lack of room.
inline constexpr std::string_view kTakeEndWaitsText =
    "the audio take couldn't be ended for lack of room on the disk; it is kept and sent once there is room";

struct StopAnswer {
  std::string meeting_id;
  std::uint64_t lines = 0;  // final lines the session handed over at its end (0 when it did not in time)
  bool notes_started = false;
  bool operator==(const StopAnswer&) const = default;
};

// {"meeting_id", "lines", "notes_started"}, in that order.
nlohmann::ordered_json stop_answer_json(const StopAnswer& answer);

// Completes an ended recording: its end (the clock's now) written to the session's library, a finished record
// kept (recorder::FinishedRecords), the meeting finished on the service and, when that succeeds, its row marked
// completed and "recording.json" removed when it names this meeting. The record goes once the row is marked (or
// when the recording wrote no rows); otherwise it stays, done, for the next launch. A failure to finish on the
// service is that failure: the row stays uncompleted and the record keeps the end and the lines sent.
boost::asio::awaitable<std::expected<StopAnswer, api::ApiError>> complete_meeting(
    core::AppState& state, base::TaskClock& clock, const recorder::EndedRecording& ended);

// The whole stop. "not recording" when nothing records; a failure to complete the meeting on the service is
// that failure. Either way the recording has stopped and "brunq://recording" false was emitted.
boost::asio::awaitable<std::expected<StopAnswer, api::ApiError>> stop_meeting_flow(core::Context& context);

void register_stop_meeting_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
