#include "commands/recording_status.h"

#include "core/app_state.h"
#include "core/command_registry.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"

namespace brunq::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

asio::awaitable<ordered_json> recording_status(recorder::Recorder& recorder) {
  auto elapsed = co_await recorder::current_meeting_elapsed(recorder);
  if (!elapsed) co_return ordered_json(nullptr);
  const bool voice_note = co_await recorder::recording_is_voice_note(recorder);
  const bool paused = recorder.paused->load();
  const bool muted = recorder.muted->load();
  const bool recording_audio = co_await recorder::audio_take_active(recorder);
  const bool in_person = recorder.in_person->load();
  ordered_json status;
  status["meeting_id"] = elapsed->meeting_id;
  status["voice_note"] = voice_note;
  status["elapsed_ms"] = elapsed->elapsed_ms;
  status["paused"] = paused;
  status["muted"] = muted;
  status["recording_audio"] = recording_audio;
  status["in_person"] = in_person;
  co_return status;
}

void register_recording_status_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;
  registry.add_async({.name = "is_recording", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    co_return CommandResult(co_await recorder::recording_active(*call.state->recorder));
  });
  registry.add_async({.name = "current_meeting", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       auto id = co_await recorder::current_meeting_id(*call.state->recorder);
                       co_return CommandResult(id ? ordered_json(*id) : ordered_json(nullptr));
                     });
  registry.add_async({.name = "recording_status", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       co_return CommandResult(co_await recording_status(*call.state->recorder));
                     });
}

}  // namespace brunq::commands
