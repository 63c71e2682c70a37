// `analytics_capture`: the events the interface may record.
#pragma once

#include <string_view>

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

// Whether the interface may record this event name.
bool relays_interface_event(std::string_view event);

void register_analytics_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
