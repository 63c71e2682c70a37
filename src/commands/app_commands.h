// The application's own commands: `app_info`, `open_web`, start at login, `adding_account` and
// `cancel_browser_sign_in`.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brunq::core {
class AppState;
class CommandRegistry;
}

namespace brunq::commands {

// The application's version, platform and compiled-in configuration, members in that order.
nlohmann::ordered_json app_info(const core::AppState& state);

// The web application's address of `path`: "/" put in front unless the path starts with it; nothing else
// is checked, encoded or removed.
std::string web_address(std::string_view web_app_url, std::string_view path);

void register_app_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
