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
};

// In registration order.
inline constexpr std::array<ShortcutEntry, 8> kShortcutTable{{
    {"Backslash", 4},
    {"ArrowLeft", 0},
    {"ArrowRight", 1},
    {"ArrowUp", 2},
    {"ArrowDown", 3},
    {"KeyP", 6},
    {"KeyS", 7},
    {"KeyA", 8},
}};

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
// The host's shortcut report: finds the entry attached to `accelerator` and runs its handler (main thread).
void on_shortcut_event(core::Context& context, std::string_view accelerator, host::ShortcutState state);

}  // namespace brunq::shell
