/*
 * Relays interface analytics events to the recorder of them, but only names on a fixed list. The
 * handler asks relays_interface_event first and passes a listed event on with its properties; the
 * registration binds it to "analytics_capture".
 */
#include "commands/analytics_commands.h"

#include <algorithm>
#include <array>
#include <string>
#include <tuple>

#include "analytics/analytics.h"
#include "core/app_state.h"
#include "core/command_registry.h"

namespace brunq::commands {

using core::CommandResult;
using core::CommandCall;

namespace {

// Matching is exact and case-sensitive, so an event new to the interface is dropped without an
// error until its name is added here and the array's size raised.
constexpr std::array<std::string_view, 6> kInterfaceEvents = {
    "ask_sent", "meeting_opened", "meeting_shared", "notes_exported", "folder_created", "meeting_speaker_named"};

struct CaptureArgs {
  std::string event;
  core::OptionalObjectArg properties;
  static constexpr auto fields =
      std::tuple{core::field("event", &CaptureArgs::event), core::field("properties", &CaptureArgs::properties)};
};

// Any other name is ignored; the answer is null either way.
CommandResult analytics_capture(CommandCall& call, CaptureArgs args) {
  if (!relays_interface_event(args.event)) return nullptr;
  // The properties are moved out of args, so nothing after this call may read them.
  analytics::capture_event(call.state->analytics, args.event, std::move(args.properties.value));
  return nullptr;
}

}  // namespace

bool relays_interface_event(std::string_view event) {
  return std::find(kInterfaceEvents.begin(), kInterfaceEvents.end(), event) != kInterfaceEvents.end();
}

void register_analytics_commands(core::CommandRegistry& registry) {
  registry.add_sync<CaptureArgs>({.name = "analytics_capture", .state = true}, &analytics_capture);
}

}  // namespace brunq::commands
