// The test host: windows, tray, shortcuts and the opener are records; the main loop is a queue that the
// owner runs (FakeHost::run_one). The real Bridge carries commands and events, with pages simulated by
// page_call and deliveries reported to on_deliver. Used by unit tests and by brunq-headless.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/bridge.h"
#include "host/host.h"
#include "host/permissions.h"

namespace brunq::host {

class FakeHost;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeHost& host, const WindowOptions& options);

  const std::string& label() const override { return label_; }
  std::string url() const override;

  HostResult<void> show() override;
  HostResult<void> hide() override;
  HostResult<void> set_focus() override;
  HostResult<void> minimize() override;
  HostResult<void> unminimize() override;
  HostResult<void> close() override;
  HostResult<bool> is_visible() const override;
  HostResult<bool> is_minimized() const override;
  HostResult<Position> outer_position() const override;
  HostResult<Size> outer_size() const override;
  HostResult<Size> inner_size() const override;
  HostResult<double> scale_factor() const override;
  HostResult<std::optional<Monitor>> current_monitor() const override;
  HostResult<std::optional<Monitor>> primary_monitor() const override;
  HostResult<std::vector<Monitor>> available_monitors() const override;
  HostResult<void> set_position(Position physical) override;
  HostResult<void> set_size(Size physical) override;
  HostResult<void> set_always_on_top(bool on) override;
  HostResult<void> set_focusable(bool on) override;
  HostResult<void> set_decorations(bool on) override;
  HostResult<void> set_ignore_cursor_events(bool on) override;
  HostResult<void> set_capture_protection(bool on) override;
  HostResult<void> navigate(std::string_view page) override;

  json describe() const;

  // --- scripted geometry and failures (tests) ---
  void script_scale_factor(double scale);
  // The monitor the window is on (none: not known).
  void script_monitor(std::optional<Monitor> monitor);
  // Makes the named request fail with "<request> failed": "scale_factor", "outer_position", "outer_size",
  // "current_monitor", "is_visible", "set_size", "set_position", "set_focusable", "set_focus".
  void script_failure(std::string request, bool fails = true);
  // The changing requests made so far, in order: "set_size", "set_position", "set_focusable", "set_focus",
  // "set_capture_protection".
  std::vector<std::string> requests() const;

 private:
  friend class FakeHost;
  std::optional<HostError> failure(std::string_view request) const;  // under mutex_

  FakeHost& host_;
  std::string label_;
  std::string page_;
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  bool focusable_ = true;
  bool always_on_top_ = false;
  bool decorations_ = true;
  bool ignore_cursor_ = false;
  bool closed_ = false;
  bool capture_protected_ = false;
  double scale_ = 1.0;
  std::optional<Monitor> monitor_;
  std::vector<std::string> failing_;
  std::vector<std::string> requests_;
  std::optional<std::string> theme_;
  Position position_;
  Size size_;
};

class FakeHost : public Host, public PageSink {
 public:
  struct Options {
    Permissions permissions = Permissions::standard();
    bool create_main = true;  // the declared window "main" (index.html, 1100 x 760)
  };
  FakeHost();
  explicit FakeHost(Options options);
  ~FakeHost() override;

  // Registers the handlers and the bridge's application-command handler; setup runs as the loop's first job.
  void install(Handlers handlers, InvokeHandler app_invoke);
  // Runs one queued job, waiting up to `timeout` for one; false when none came.
  bool run_one(std::chrono::milliseconds timeout);
  // Runs jobs until the queue is empty.
  void run_until_idle();
  bool exit_requested() const;
  int exit_code() const;

  Bridge& bridge() { return *bridge_; }
  const Handlers& handlers() const { return handlers_; }

  // --- simulations (main thread) ---
  // The URL of window `label`'s page; a window that does not exist gets "<origin>/<label>.html".
  std::string page_url(std::string_view label) const;
  NavigationDecision navigate(std::string_view label, std::string_view url);
  // A window event; a close request not prevented by the handler closes the window.
  HostResult<void> window_event(std::string_view label, WindowEvent& event);
  void deep_link(std::vector<std::string> urls);
  void second_launch(std::vector<std::string> args, std::string cwd);

  // --- records ---
  struct Emitted {
    std::string target;  // empty: every window
    std::string event;
    ordered_json payload;
  };
  // Main thread, once per emitted event, before delivery to the listening pages.
  std::function<void(const Emitted&)> on_emit;
  // Main thread, once per delivery to a listener of a page.
  std::function<void(std::string_view label, std::string_view event, std::int64_t id, const ordered_json& payload)>
      on_deliver;
  // Makes the opener fail (for the error paths).
  void set_open_fails(bool fails) { open_fails_ = fails; }
  // Whether windows can be kept out of screen capture (not unless a test says so, as on X11/Wayland).
  void set_capture_protection_supported(bool supported) { capture_protection_supported_ = supported; }
  // Whether a tray host shows the tray icon (present unless a test says otherwise).
  void set_tray_host_present(bool present) { tray_host_present_ = present; }
  // "windows", "tray", "shortcuts", "opened", "autostart", "schemes", "notifications".
  json dump(std::string_view what) const;

  // --- Host ---
  void post(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  HostResult<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  void emit(std::string_view event, const ordered_json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const ordered_json& payload) override;
  bool is_listening(std::string_view label, std::string_view event) const override;
  void once_listening(std::string_view label, std::string_view event, std::function<void()> fn) override;
  bool tray_host_present() const override { return tray_host_present_; }
  HostResult<void> set_tray_menu(std::string_view tray_id, const Menu& menu) override;
  HostResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  HostResult<void> register_shortcut(std::string_view accelerator) override;
  HostResult<void> unregister_all_shortcuts() override;
  std::vector<std::string> registered_shortcuts() const override;
  HostResult<void> open_url(std::string_view url) override;
  HostResult<void> open_path(std::string_view path) override;
  HostResult<void> notify(std::string_view title, std::string_view body) override;
  bool capture_protection_supported() const override { return capture_protection_supported_; }
  HostResult<bool> autostart_enabled() const override;
  HostResult<void> set_autostart(bool enabled) override;
  HostResult<void> register_url_scheme(std::string_view scheme) override;
  void exit(int code) override;
  void restart() override;

  // --- PageSink ---
  void deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
               const ordered_json& payload) override;
  HostResult<void> set_theme(std::string_view window_label, std::optional<std::string> theme) override;
  HostResult<void> start_dragging(std::string_view window_label) override;

  // The fake screen: one 1920 x 1080 monitor whose work area leaves 30 pixels for a panel at the bottom.
  static Monitor fake_monitor();

 private:
  friend class FakeWindow;
  void remove_window(const std::string& label);

  std::thread::id main_thread_;
  std::unique_ptr<Bridge> bridge_;
  Handlers handlers_;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  int exit_code_ = 0;

  mutable std::mutex mutex_;  // guards the records below
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::map<std::string, json, std::less<>> tray_;
  std::vector<std::string> shortcuts_;
  std::vector<std::string> opened_;
  std::vector<json> notifications_;
  std::vector<std::string> schemes_;
  bool autostart_ = false;
  bool open_fails_ = false;
  std::atomic<bool> tray_host_present_{true};
  std::atomic<bool> capture_protection_supported_{false};
};

}  // namespace brunq::host
