// `end_impersonation`: ends the support session the signed-in account is viewed in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/command_registry.h"

namespace brunq::commands {

// POSTs "/auth/impersonation/end" without a body, with the session (one refresh on 401). Answers null; a
// refusal or an unreachable service is the command error of that failure.
boost::asio::awaitable<core::CommandResult> end_impersonation(core::CommandCall call);

void register_impersonation_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
