#include "commands/analytics_commands.h"

#include <algorithm>
#include <array>

#include "analytics/analytics.h"
#include "core/app_state.h"
#include "core/command_registry.h"

namespace brunq::commands {

using core::ArgKind;
using core::CommandResult;
using core::Invocation;

namespace {

constexpr std::array<std::string_view, 6> kInterfaceEvents = {
    "ask_sent", "meeting_opened", "meeting_shared", "notes_exported", "folder_created", "meeting_speaker_named"};

// Any other name is ignored; the answer is null either way.
CommandResult analytics_capture(Invocation& call) {
  std::string event = call.args["event"].get<std::string>();
  if (!relays_interface_event(event)) return nullptr;
  auto properties = core::arg_optional_object(call, "properties");
  analytics::capture_event(call.state->analytics, event, properties ? *properties : nlohmann::json::object());
  return nullptr;
}

}  // namespace

bool relays_interface_event(std::string_view event) {
  return std::find(kInterfaceEvents.begin(), kInterfaceEvents.end(), event) != kInterfaceEvents.end();
}

void register_analytics_commands(core::CommandRegistry& registry) {
  registry.add_sync({.name = "analytics_capture",
                     .args = {{"event", ArgKind::text}, {"properties", ArgKind::optional_object}},
                     .state = true},
                    &analytics_capture);
}

}  // namespace brunq::commands
