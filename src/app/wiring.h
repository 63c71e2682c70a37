// Registers every command body that this program has.
#pragma once

namespace brunq::app {

class CommandRegistry;

void register_all_commands(CommandRegistry& registry);

}  // namespace brunq::app
