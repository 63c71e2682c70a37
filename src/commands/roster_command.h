// The account roster command, `accounts`: the active and the parked accounts of this computer.
#pragma once

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

void register_roster_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
