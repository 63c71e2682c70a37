// The command bodies of the application core: `app_info`, `adding_account` and `cancel_browser_sign_in`.
#pragma once

#include "app/command_registry.h"

namespace brunq::app {

class AppState;

// The application's version, platform and compiled-in configuration.
json app_info(const AppState& state);

void register_core_commands(CommandRegistry& registry);

}  // namespace brunq::app
