// Pausing and muting: two shared switches of the recorder, read by the running recording's audio bridge. Each
// change is stored, told to every page and shown in the tray; nothing checks whether a recording runs (the next
// start turns both off).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace brunq::core {
class CommandRegistry;
class Context;
}  // namespace brunq::core

namespace brunq::commands {

inline constexpr std::string_view kPausedEvent = "brunq://paused";
inline constexpr std::string_view kMutedEvent = "brunq://muted";

// Stores the switch, emits "brunq://paused" with it, refreshes the tray.
boost::asio::awaitable<void> apply_paused(core::Context& context, bool paused);
// Stores the switch, emits "brunq://muted" with it and, when muting, "brunq://mic-level" 0.0, then refreshes
// the tray.
boost::asio::awaitable<void> apply_muted(core::Context& context, bool muted);

// `set_paused`, `set_muted`, `is_paused` and `is_muted`.
void register_recording_switch_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
