// The commands `preferences` and `set_preferences`, and where a settings change is announced.
#pragma once

#include "store/preferences_change.h"

namespace brunq::core {
class CommandRegistry;
class Context;
}
namespace brunq::host {
class Host;
}

namespace brunq::commands {

// The usual effects of a settings change: "brunq://preferences" through the host (none: not emitted), then
// the panel and the shortcuts brought in line (no context: skipped).
store::PreferencesEffects preferences_effects(host::Host* host, core::Context* context = nullptr);

void register_preferences_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
