/*
 * Keeps one process-wide set of hooks behind a mutex. Readers get a copy, so a hook runs without
 * the lock held.
 */
#include "shell/hooks.h"

#include <mutex>

#include "app/app_state.h"

namespace brunq::shell {

namespace {
std::mutex g_mutex;
ShellHooks g_hooks;
}  // namespace

ShellHooks shell_hooks() {
  std::lock_guard g(g_mutex);
  return g_hooks;
}

void update_shell_hooks(const std::function<void(ShellHooks&)>& change) {
  std::lock_guard g(g_mutex);
  // Runs under the non-recursive mutex, so the callback must not call shell_hooks().
  change(g_hooks);
}

boost::asio::awaitable<bool> recording_active(app::AppState& state) {
  if (auto hook = shell_hooks().recording_active) co_return co_await hook(state);
  auto lock = co_await state.recorder.session_mutex.lock();
  co_return state.recorder.session != nullptr;
}

}  // namespace brunq::shell
