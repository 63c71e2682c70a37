// The host's plugins, registered by start-up in this order: single instance, deep link, opener,
// notification, updater, global shortcut, start at login, navigation guard. No GTK in this header.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gtk/plugin.h"
#include "host/single_instance.h"

namespace brunq::host::gtk {

class PortalShortcuts;

// One running instance per user. A later launch hands its arguments to the running instance and ends
// (status 0) while the host builds; the running instance gets them through the second-launch callback on the
// main thread.
class SingleInstancePlugin final : public Plugin {
 public:
  SingleInstancePlugin();
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  HostResult<void> initialize(PluginContext& context) override;
  // The claim made before start-up (its instance already answers launches and holds them): initialize takes
  // it instead of claiming the socket, and passes the held launches on. Before the build.
  void adopt(SingleInstance::Claim claim);
  // Lets the socket go (a restart's successor claims it) and takes it back (the restart failed). Any thread.
  void release();
  void reclaim();

 private:
  std::mutex mutex_;
  std::optional<SingleInstance::Claim> adopted_;
  std::unique_ptr<SingleInstance> instance_;  // guarded by mutex_
  std::filesystem::path socket_;
  std::function<void(std::vector<std::string>)> on_launch_;
};

// The application's URL scheme. Its configuration names the scheme ({"desktop": {"schemes": [...]}}).
class DeepLinkPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  HostResult<void> initialize(PluginContext& context) override;
  // Makes this program the user's handler of `scheme`: a desktop entry in $XDG_DATA_HOME/applications and
  // the default application for "x-scheme-handler/<scheme>".
  HostResult<void> register_scheme(std::string_view scheme);
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> schemes_;
  std::string product_name_;
};

// URLs and files in the system's default handlers.
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  HostResult<void> initialize(PluginContext& context) override;
  HostResult<void> open_url(std::string_view url);
  HostResult<void> open_path(std::string_view path);
};

// Desktop notifications through the notification service (libnotify).
class NotificationPlugin final : public Plugin {
 public:
  ~NotificationPlugin() override;
  std::string_view name() const override { return "notification"; }
  HostResult<void> initialize(PluginContext& context) override;
  HostResult<void> notify(std::string_view title, std::string_view body);

 private:
  bool ready_ = false;
};

// Update installation: holds the updater configuration (the key that verifies packages); checking,
// downloading and installing are driven by the back end's update task.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  HostResult<void> initialize(PluginContext& context) override;
  const nlohmann::json& config() const { return config_; }

 private:
  nlohmann::json config_;
};

// System-wide key bindings: X11 key grabs on the root window, also under Lock and NumLock, once per press
// while a key is held. The key codes "Backslash", "ArrowLeft" ... "KeyA" name physical keys (by their XKB
// names), other keys are key symbols. Presses and releases go to the app's shortcut handler.
class GlobalShortcutPlugin final : public Plugin {
 public:
  GlobalShortcutPlugin();
  ~GlobalShortcutPlugin() override;
  GlobalShortcutPlugin(const GlobalShortcutPlugin&) = delete;
  GlobalShortcutPlugin& operator=(const GlobalShortcutPlugin&) = delete;
  std::string_view name() const override { return "global-shortcut"; }
  HostResult<void> initialize(PluginContext& context) override;
  HostResult<void> register_shortcut(std::string_view accelerator);
  HostResult<void> unregister_all();
  std::vector<std::string> registered() const;
  // The keys the desktop's portal holds, with its trigger descriptions; empty without the portal.
  std::vector<Host::HeldShortcut> held() const;
  // Where the registered keys work here (decided by initialize): through the portal while it holds the keys it
  // was asked for; nowhere once it holds fewer (the command-line actions then).
  ShortcutKeys keys() const;

  // A key event at the root window (core modifier state without Lock and NumLock); true when a shortcut took it.
  bool on_key(int keycode, unsigned state, bool press);

  struct Binding;

 private:
  bool ready_ = false;
  ShortcutKeys keys_ = ShortcutKeys::none;
  // On a Wayland desktop that offers it, the GlobalShortcuts portal holds the shortcuts instead of key grabs.
  std::unique_ptr<PortalShortcuts> portal_;
  std::vector<std::string> portal_shortcuts_;
  const Handlers* handlers_ = nullptr;
  std::map<std::string, std::unique_ptr<Binding>> bindings_;  // by accelerator as registered
};

// Start at login: an XDG autostart entry whose command passes the launch arguments.
class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> launch_args) : launch_args_(std::move(launch_args)) {}
  std::string_view name() const override { return "autostart"; }
  HostResult<void> initialize(PluginContext& context) override;
  HostResult<bool> enabled() const;
  HostResult<void> set_enabled(bool on);
  std::filesystem::path entry_path() const;

 private:
  std::vector<std::string> launch_args_;
  std::string identifier_;
  std::string product_name_;
};

// The application's own plugin: its one hook decides every navigation of every view.
class NavigationGuardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "navigation-guard"; }
  HostResult<void> initialize(PluginContext& context) override;
  NavigationDecision decide(Window& window, std::string_view url) const;

 private:
  std::function<NavigationDecision(Window&, std::string_view)> hook_;
};

// Pure helpers (tested without a display).

// "CommandOrControl+Shift+R" -> "<Control><Shift>R" (the key-grab library's accelerator text); none when a
// part is not understood.
std::optional<std::string> to_gtk_accelerator(std::string_view accelerator);

// The autostart desktop entry that runs `executable` with `args`; none when an argument cannot be carried by
// an Exec key (control characters).
HostResult<std::string> autostart_entry(std::string_view product_name, const std::filesystem::path& executable,
                                        const std::vector<std::string>& args);

}  // namespace brunq::host::gtk
