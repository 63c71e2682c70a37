#include "shell/shell_state.h"

#include "core/app_state.h"
#include "core/context.h"

namespace brunq::shell {

ShellState* shell_state(core::Context& context) {
  const auto& state = context.state();
  return state ? state->shell.get() : nullptr;
}

}  // namespace brunq::shell
