// Throwing the running recording away, a meeting's as a voice note's: nothing of it is finished or uploaded;
// the session is torn down, the pages told that nothing records, the meeting deleted on the service and
// everything this computer holds of it removed.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace brunq::core {
class CommandRegistry;
class Context;
}  // namespace brunq::core

namespace brunq::commands {

// The whole discard. Nothing happens when nothing records. "brunq://recording" false goes out before any
// request; the service deletion's failure is logged, and the local purge runs either way.
boost::asio::awaitable<void> discard_recording(core::Context& context);

// `discard_recording`, answering null in every case.
void register_discard_recording_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
