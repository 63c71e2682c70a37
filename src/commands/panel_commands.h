// The live panel's commands (`show_panel`, `hide_panel`, `fit_panel`, `focus_panel`,
// `set_panel_hidden_from_share`) and `open_in_main`.
#pragma once

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

void register_panel_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
