// The language commands (`language_state`, `remember_language`, `set_shown_language`) and the places the
// shown language goes: the service client's locale header, analytics and the tray labels.
#pragma once

#include <string>
#include <string_view>

namespace brunq::core {
class AppState;
class CommandRegistry;
}

namespace brunq::commands {

// To every window when the remembered language choice changes; the payload is the new choice (a tag, or null
// to follow the computer).
inline constexpr std::string_view kLanguageEvent = "brunq://language";

// The analytics language of AppState; nothing is stored when its lock is poisoned.
void set_shown_locale(core::AppState& state, const std::string& locale);
// Applies a shown language at start-up: the service client's locale and the analytics language.
void apply_shown_language(core::AppState& state, const std::string& locale);

void register_language_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
