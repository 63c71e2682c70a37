// Global shortcuts through the desktop's GlobalShortcuts portal (org.freedesktop.portal.GlobalShortcuts), for
// Wayland desktops whose compositor hands keys to no client: the program names its shortcuts with preferred
// keys, the desktop binds them (asking the user where it does), and reports presses as the Activated signal.
// Main thread only; every call to the portal is asynchronous on the default main context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace brunq::host::gtk {

class PortalShortcuts {
 public:
  using OnKey = std::function<void(std::string_view accelerator, ShortcutState)>;
  using OnAvailable = std::function<void()>;

  // Looks for the portal on the session bus; `on_available` runs once it answers with its GlobalShortcuts
  // interface. Key reports go to `on_key` with the accelerator the shortcut was registered with.
  PortalShortcuts(OnKey on_key, OnAvailable on_available);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  bool available() const;
  // The set the program wants: applied together once the current main-loop job is done. The desktop is asked
  // (one session for the program's run, one bind for a refresh's whole set) only for a set it was not asked for
  // yet; a smaller one, or none, changes nothing there, and presses of keys no longer wanted are not reported.
  void set_shortcuts(std::vector<std::string> accelerators);
  // The accelerators the desktop's answer named as held (among those asked).
  std::vector<std::string> bound() const;
  // Whether the desktop holds every shortcut it was asked for, or its answer is still awaited in time. False once
  // it answered with fewer (or none), did not answer in time (a fixed wait), or closed the session.
  bool holds_asked() const;
  // bound() with the desktop's description of each key's trigger (empty when it gave none).
  std::vector<Host::HeldShortcut> held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The XDG shortcut-trigger text of an accelerator ("Control+Alt+Shift+KeyP" -> "CTRL+ALT+SHIFT+p"); empty for
// a key it cannot name.
std::string portal_trigger(std::string_view accelerator);

}  // namespace brunq::host::gtk
