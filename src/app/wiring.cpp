#include "app/wiring.h"

#include "app/command_registry.h"
#include "app/core_commands.h"
#include "app/dispatcher.h"
#include "base/log.h"

#include "store/language.h"
#include "store/preferences_commands.h"

// Each module's command bodies: include its header above and add its call below as the module lands.

namespace brunq::app {

namespace {

// A body registered under a name the table does not have, or with the wrong kind, would never run.
void check_registrations(const CommandRegistry& registry) {
  for (const auto& def : command_table()) {
    bool wrong = def.async ? registry.sync(def.name) != nullptr : registry.async(def.name) != nullptr;
    if (wrong)
      base::log::error("brunq_desktop_lib::dispatch", "dispatch: {} registered as {}, but the command is {}",
                       def.name, def.async ? "sync" : "async", def.async ? "async" : "sync");
  }
}

}  // namespace

void register_all_commands(CommandRegistry& registry) {
  register_core_commands(registry);

  // Module command bodies, one call per module:
  store::register_store_commands(registry);
  store::register_language_commands(registry);
  // api::register_api_commands(registry);
  // commands::register_commands_commands(registry);
  // content::register_content_commands(registry);
  // awareness::register_awareness_commands(registry);
  // shell::register_shell_commands(registry);

  check_registrations(registry);
}

}  // namespace brunq::app
