// The update commands: `check_for_updates` (one pass by hand) and `pending_update`.
#pragma once

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

void register_update_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
