/*
 * Changes and reads the recorder's pause and mute switches. A change follows a fixed order: the
 * switch is stored, the pages are told by an event, and the tray is refreshed. The commands are
 * thin wrappers over apply_paused and apply_muted, which other code can await as well. The events
 * that pages may receive about the switches and the audio are declared at the end.
 */
#include "commands/recording_switches.h"

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "recorder/audio_bridge.h"
#include "recorder/recorder.h"
#include "recorder/session_task.h"
#include "shell/tray.h"

namespace brunq::commands {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

void emit(core::Context& context, std::string_view event, const ordered_json& payload) {
  // Without an event sink the event is dropped; the switch and the tray still change.
  if (const auto& events = context.events()) events->emit(event, payload);
}

}  // namespace

// As with any Asio awaitable, the body starts only when it is awaited: calling this without
// co_await changes nothing.
asio::awaitable<void> apply_paused(core::Context& context, bool paused) {
  // Stored first, so a page that asks `is_paused` on receiving the event reads the new value. The
  // tray refresh is given only the context, not the value, so it too must come after the store.
  context.state()->recorder->paused->store(paused);
  emit(context, kPausedEvent, paused);
  shell::refresh_tray(context);
  co_return;
}

asio::awaitable<void> apply_muted(core::Context& context, bool muted) {
  // The same order as in apply_paused. Muting also sends a zero level, so a meter does not stay at
  // its last reading; unmuting sends no level.
  context.state()->recorder->muted->store(muted);
  emit(context, kMutedEvent, muted);
  // The bottom of the level scale, written as a floating-point number.
  if (muted) emit(context, recorder::kMicLevelEvent, 0.0);
  shell::refresh_tray(context);
  co_return;
}

namespace {

struct PausedArgs {
  bool paused = false;
  static constexpr auto fields = std::tuple{core::field("paused", &PausedArgs::paused)};
};
struct MutedArgs {
  bool muted = false;
  static constexpr auto fields = std::tuple{core::field("muted", &MutedArgs::muted)};
};

}  // namespace

void register_recording_switch_commands(core::CommandRegistry& registry) {
  using core::CommandResult;
  using core::CommandCall;
  registry.add_async<PausedArgs>({.name = "set_paused", .state = true},
                                 [](CommandCall call, PausedArgs args) -> asio::awaitable<CommandResult> {
                                   // The context is used without a check, so it must be set for
                                   // both setters.
                                   co_await apply_paused(*call.context, args.paused);
                                   co_return CommandResult(nullptr);
                                 });
  registry.add_async<MutedArgs>({.name = "set_muted", .state = true},
                                [](CommandCall call, MutedArgs args) -> asio::awaitable<CommandResult> {
                                  co_await apply_muted(*call.context, args.muted);
                                  co_return CommandResult(nullptr);
                                });
  // Reads the switch itself, so it answers whether or not a recording runs.
  registry.add_async({.name = "is_paused", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    co_return CommandResult(call.state->recorder->paused->load());
  });
  registry.add_async({.name = "is_muted", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    co_return CommandResult(call.state->recorder->muted->load());
  });
  registry.add_event({.name = std::string(kPausedEvent), .payload = "boolean"});
  registry.add_event({.name = std::string(kMutedEvent), .payload = "boolean"});
  registry.add_event({.name = std::string(recorder::kMicLevelEvent), .payload = "mic_level"});
  // This event and the next are only declared here; nothing in this code emits them.
  registry.add_event({.name = std::string(recorder::kLiveStalledEvent), .payload = "boolean"});
  registry.add_event({.name = std::string(recorder::kTakeSavedAgainEvent), .payload = "object"});
}

}  // namespace brunq::commands
