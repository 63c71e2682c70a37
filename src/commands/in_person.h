// In-person mode and room speakers of the running recording. Switching in-person mode opens a new
// transcription session for the meeting, hands its stream settings to the recording and silences the system
// audio while on; a room voice's name goes to the recording's names, its stored lines and the pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_error.h"
#include "transcription/stream_settings.h"

namespace brunq::core {
class CommandRegistry;
class Context;
}  // namespace brunq::core

namespace brunq::commands {

inline constexpr std::string_view kInPersonEvent = "brunq://in-person";
inline constexpr std::string_view kRoomSpeakerEvent = "brunq://room-speaker";
inline constexpr std::string_view kVoiceNoteNotMeetingText = "a voice note isn't a meeting";

// The refusal the features answer gives for in-person meetings: only an "available" that is the boolean false
// refuses (403, "in_person_unavailable", the feature's message text, else "in_person_meetings").
std::optional<api::ApiError> in_person_refusal(const nlohmann::json& features);

// The recording's settings after a transcription-session answer: the answer's token (the current one kept when
// the answer has none), its URL and model only when it has them, and the switch.
transcription::StreamSettings in_person_settings(transcription::StreamSettings current,
                                                 const nlohmann::json& answer, bool on);

// A voice's name when the user gave none: "Speaker " and the label without its leading letters s.
std::string default_voice_name(std::string_view voice);

// The whole switch; "not recording", the voice-note refusal, the feature's refusal or a request's failure
// change nothing.
boost::asio::awaitable<std::expected<void, api::ApiError>> set_in_person(core::Context& context, bool on);

// Names (or, with an empty name, unnames) a room voice; "not recording" or the poisoned-lock text.
boost::asio::awaitable<std::expected<void, api::ApiError>> name_room_speaker(core::Context& context,
                                                                             std::string voice, std::string name);

// `set_in_person` and `name_room_speaker`, and their events.
void register_in_person_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
