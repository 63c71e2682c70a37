// Where the modules meet: the registrations of every command body and event this program declares, and the
// background tasks. The tray's actions through the subsystems above the shell (ShellState::actions) are filled
// in here too, as those subsystems land.
#pragma once

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::app {

class BackgroundTasks;

void register_all_commands(core::CommandRegistry& registry);
// The background tasks of the subsystems built so far.
void provide_background_tasks(BackgroundTasks& tasks);

}  // namespace brunq::app
