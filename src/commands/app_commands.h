// The application's own commands: `app_info`, `adding_account` and `cancel_browser_sign_in`.
#pragma once

#include <nlohmann/json.hpp>

namespace brunq::core {
class AppState;
class CommandRegistry;
}

namespace brunq::commands {

// The application's version, platform and compiled-in configuration, members in that order.
nlohmann::ordered_json app_info(const core::AppState& state);

void register_app_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
