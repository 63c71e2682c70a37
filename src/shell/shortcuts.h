// The global shortcuts of a running recording: eight fixed Ctrl+Alt+Shift combinations that steer the live
// panel, registered while a meeting or voice note runs and `panel_shortcuts` is on, and their handler.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"
#include "store/preferences.h"

namespace brunq::core {
class Context;
}

namespace brunq::shell {

inline constexpr std::string_view kTakeScreenshotEvent = "brunq://take-screenshot";
inline constexpr std::string_view kAnswerLastQuestionEvent = "brunq://answer-last-question";

struct ShortcutEntry {
  std::string_view code;  // the physical key by its W3C code name
  std::uint8_t action;
  std::string_view name;  // the action's name on the command line: `brunq --action <name>`
};

// In registration order.
inline constexpr std::array<ShortcutEntry, 8> kShortcutTable{{
    {"Backslash", 4, "toggle-panel"},
    {"ArrowLeft", 0, "panel-left"},
    {"ArrowRight", 1, "panel-right"},
    {"ArrowUp", 2, "panel-up"},
    {"ArrowDown", 3, "panel-down"},
    {"KeyP", 6, "pause"},
    {"KeyS", 7, "screenshot"},
    {"KeyA", 8, "answer"},
}};

// The entry whose command-line name is `name`; none for any other text.
const ShortcutEntry* shortcut_entry_named(std::string_view name);

// The accelerator text the host registers for a key code: "Control+Alt+Shift+<code>".
std::string shortcut_accelerator(std::string_view code);

// The corner after a move action (0 left, 1 right, 2 up, 3 down): bit 0 is the right column, bit 1 the
// bottom row; the other bit stays. None for other actions.
std::optional<store::PanelCorner> moved_corner(store::PanelCorner from, std::uint8_t action);

// Registers the shortcuts anew from the current state, on the async runtime and then one main-loop job:
// everything is dropped, then the eight entries are registered when a recording runs with `panel_shortcuts`
// on. A taken combination is logged and skipped. Returns at once.
void refresh_shortcuts(core::Context& context);

// The handler of one entry (main thread): presses only.
void on_shortcut(core::Context& context, std::uint8_t action, host::ShortcutState state);
// The command line that runs the action `name` from the desktop's own keyboard settings: this program's
// path (quoted for a shell where it needs it), "--action" and the name.
std::string action_command(std::string_view name);

// A command-line action (`brunq --action <name>` handed over by a later launch), main thread: runs the entry's
// handler as a press while the shortcuts are on, else logs that it was ignored. False for an unknown name.
bool run_shortcut_action(core::Context& context, std::string_view name);

// The host's shortcut report: finds the entry attached to `accelerator` and runs its handler (main thread).
void on_shortcut_event(core::Context& context, std::string_view accelerator, host::ShortcutState state);

}  // namespace brunq::shell
