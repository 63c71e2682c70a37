// The real desktop host: GTK windows with one WebKit view each, all on one web context that serves the
// embedded interface from brunq-ui://localhost/, the command bridge, the plugins and the GTK main loop.
// This header has no GTK in it; the toolkit stays in the .cpp files of this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/bridge.h"
#include "host/gtk/context.h"
#include "host/gtk/plugin.h"
#include "host/host.h"

namespace brunq::host::gtk {

class GtkHostWindow;
struct WebState;

class GtkHost final : public Host, public PageSink {
 public:
  // Constructed on the thread that will run the loop; touches no toolkit yet.
  GtkHost();
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Before build: the plugins, in the order they are initialised, and the app's handlers.
  PluginRegistry& plugins() { return plugins_; }
  void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }
  void set_invoke_handler(InvokeHandler invoke) { invoke_ = std::move(invoke); }
  // Where the pages' downloads are saved; the user's download folder unless set (tests give a folder).
  void set_download_folder(std::filesystem::path folder) { download_folder_ = std::move(folder); }

  // Starts the toolkit and opens the display; build does it when it has not been done. Main thread.
  HostResult<void> open_display();
  // Opens the display, creates the web context, initialises the plugins in order, creates the declared main
  // window and runs the setup handler. An error names what failed.
  HostResult<void> build(HostContext context, std::vector<std::string> args);
  // Runs the main loop until exit(); answers the exit code.
  int run();

  const HostContext& context() const { return context_; }
  const Handlers& handlers() const { return handlers_; }

  // Host
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  HostResult<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void emit(std::string_view event, const ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const ordered_json& payload) override;
  bool is_listening(std::string_view label, std::string_view event) const override;
  void once_listening(std::string_view label, std::string_view event, std::function<void()> fn) override;
  bool tray_host_present() const override;
  HostResult<void> set_tray_menu(std::string_view tray_id, const Menu& menu) override;
  HostResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  HostResult<void> register_shortcut(std::string_view accelerator) override;
  HostResult<void> unregister_all_shortcuts() override;
  std::vector<std::string> registered_shortcuts() const override;
  ShortcutKeys shortcut_keys() const override;
  std::vector<HeldShortcut> held_shortcuts() const override;
  HostResult<void> open_url(std::string_view url) override;
  HostResult<void> open_path(std::string_view path) override;
  HostResult<void> notify(std::string_view title, std::string_view body) override;
  // X11 and Wayland have no way for a window to keep itself out of screen captures.
  bool capture_protection_supported() const override { return false; }
  bool windows_placeable() const override { return windows_placeable_; }
  HostResult<bool> autostart_enabled() const override;
  HostResult<void> set_autostart(bool enabled) override;
  HostResult<void> register_url_scheme(std::string_view scheme) override;
  void exit(int code) override;

  // PageSink
  void deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
               const ordered_json& payload) override;
  HostResult<void> set_theme(std::string_view window_label, std::optional<std::string> theme) override;
  HostResult<void> start_dragging(std::string_view window_label) override;

  // For the windows of this host.
  Bridge* bridge() { return bridge_.load(); }
  WebState& web() { return *web_; }
  void window_gone(const std::string& label);
  NavigationDecision decide_navigation(Window& window, std::string_view url);

 private:
  std::shared_ptr<GtkHostWindow> find(std::string_view label) const;

  std::thread::id main_thread_;
  PluginRegistry plugins_;
  Handlers handlers_;
  InvokeHandler invoke_;
  HostContext context_;
  std::vector<std::string> args_;
  bool display_open_ = false;
  bool windows_placeable_ = true;  // decided as the display opens
  std::unique_ptr<WebState> web_;
  std::optional<std::filesystem::path> download_folder_;
  std::unique_ptr<Bridge> bridge_owner_;
  std::atomic<Bridge*> bridge_{nullptr};
  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<GtkHostWindow>, std::less<>> windows_;
  struct Tray;
  std::unique_ptr<Tray> tray_;
  std::string icon_theme_path_;  // the icon theme folder holding the program's icon; empty when not written
  int exit_code_ = 0;
  bool running_ = false;
  bool built_ = false;
};

}  // namespace brunq::host::gtk
