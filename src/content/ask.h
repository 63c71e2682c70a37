// Asking the assistant about the meeting being recorded: `ask_meeting` checks the meeting and the feature,
// lets the recording hand its live transcript over, attaches the screen under the pointer when allowed,
// and streams the answer to the pages (answer_stream.h).
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "native/native_error.h"

namespace brunq::core {
class CommandRegistry;
}
namespace brunq::native {
class ScreenCapture;
}

namespace brunq::content {

// The monitor nearest the pointer (its whole rectangle; the primary screen when that can't be had) as PNG.
// Blocking: for the blocking pool.
std::expected<std::vector<std::uint8_t>, native::NativeError> capture_cursor_screen(native::ScreenCapture& screen);

void register_ask_commands(core::CommandRegistry& registry);

}  // namespace brunq::content
