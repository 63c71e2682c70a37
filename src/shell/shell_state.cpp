/*
 * Both accessors tolerate absence: a missing state or shell gives a null pointer, and an unset
 * recording action gives switches that are all off, so callers need no check first.
 */
#include "shell/shell_state.h"

#include "core/app_state.h"
#include "core/context.h"

namespace brunq::shell {

ShellState* shell_state(core::Context& context) {
  const auto& state = context.state();
  return state ? state->shell.get() : nullptr;
}

boost::asio::awaitable<RecordingSwitches> recording_switches(core::Context& context) {
  ShellState* shell = shell_state(context);
  if (!shell || !shell->actions.recording) co_return RecordingSwitches{};
  co_return co_await shell->actions.recording(context);
}

}  // namespace brunq::shell
