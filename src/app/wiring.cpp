#include "app/wiring.h"

#include "app/error_reporting.h"
#include "base/log.h"
#include "commands/app_commands.h"
#include "commands/impersonation_commands.h"
#include "commands/language_commands.h"
#include "commands/microphone_commands.h"
#include "commands/panel_commands.h"
#include "commands/preferences_commands.h"
#include "commands/sign_in_commands.h"
#include "core/command_registry.h"
#include "shell/tray.h"

namespace brunq::app {

namespace {

// A registered command must not also be listed as not built: the list would hide nothing, but the two
// sides of the bridge would disagree about it.
void check_registrations(const core::CommandRegistry& registry) {
  for (const core::Command* c : registry.commands())
    if (core::is_command_not_built(c->decl.name))
      base::log::error("brunq_desktop_lib::dispatch", "dispatch: {} is registered but listed as not built",
                       c->decl.name);
}

}  // namespace

void register_all_commands(core::CommandRegistry& registry) {
  commands::register_app_commands(registry);
  commands::register_impersonation_commands(registry);
  commands::register_preferences_commands(registry);
  commands::register_language_commands(registry);
  commands::register_microphone_commands(registry);
  commands::register_panel_commands(registry);
  commands::register_sign_in_commands(registry);
  register_error_report_command(registry);
  shell::declare_shell_events(registry);
  check_registrations(registry);
}

}  // namespace brunq::app
