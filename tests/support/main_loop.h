// Turning the default GLib main context by hand in tests of the real toolkit windows.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace brunq::test {

// Iterates the default main context until `done` holds; false when `limit` passes first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs every job the default main context has ready now, without waiting for more.
inline void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace brunq::test
