// The update commands: `check_for_updates` (one pass by hand), `pending_update` and `install_update`; and the
// periodic update task that setup spawns when the build has a feed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "shell/updates.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
class Context;
}  // namespace brunq::core

namespace brunq::commands {

void register_update_commands(core::CommandRegistry& registry);

// What a pass of this program needs: the feed, the release key, the running version and platform, the HTTP
// options, the context's task clock and its event sink. None when the build has no feed.
std::optional<shell::UpdatePassSettings> update_pass_settings(const core::AppState& state, core::Context* context);

// The periodic update task on the context's task clock. A build without a release key could verify nothing:
// the task logs that once and ends.
boost::asio::awaitable<void> updates_task(core::Context& context);

}  // namespace brunq::commands
