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

// The fake screen: monitors (physical pixels), which one is primary, and queries or requests made to fail.
struct FakeScreen {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;  // index into `monitors`; none: no primary monitor
  bool current_monitor_fails = false;  // a window's monitor query answers an error
  bool no_current_monitor = false;     // a window's monitor query answers none (the primary may still exist)
  bool primary_monitor_fails = false;
  bool scale_factor_fails = false;
  bool outer_position_fails = false;
  bool outer_size_fails = false;
  bool is_visible_fails = false;
  bool set_position_fails = false;
  bool set_size_fails = false;
  bool set_focusable_fails = false;
  bool set_focus_fails = false;
  bool capture_protection = false;  // false: answers not_supported, as on X11 and Wayland
};

class FakeWindow : public Window {
 public:
  // `screen`: the monitor the window is created on (its scale turns logical sizes into physical ones).
  FakeWindow(FakeHost& host, const WindowOptions& options, const std::optional<Monitor>& screen);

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

 private:
  friend class FakeHost;
  void record(json request) const;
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
  std::optional<bool> capture_protected_;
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
  // The monitors windows are placed on; a window's monitor is the one holding its centre, else the nearest.
  void set_screen(FakeScreen screen);
  FakeScreen screen() const;
  // Window requests in the order they were made (creation, show, hide, close, focus, position, size, capture
  // protection, focusability), each {"window", "request", ...values}; queries are not recorded.
  json window_requests() const;
  void clear_window_requests();
  // Accelerators that another program holds: registering one answers an error.
  void set_taken_shortcuts(std::vector<std::string> accelerators);
  // A press or release of a registered shortcut, reported to the shortcut handler; false when not registered.
  bool press_shortcut(std::string_view accelerator, ShortcutState state = ShortcutState::pressed);
  // Makes the opener fail (for the error paths).
  void set_open_fails(bool fails) { open_fails_ = fails; }
  // Whether a tray host shows the tray icon (present unless a test says otherwise).
  void set_tray_host_present(bool present) { tray_host_present_ = present; }
  void set_shortcut_keys(ShortcutKeys keys) { shortcut_keys_ = keys; }
  // Makes every window build fail (for the error paths).
  void set_create_window_fails(bool fails) { create_fails_ = fails; }
  // "windows", "tray", "shortcuts", "opened", "autostart", "schemes", "notifications", "window_requests".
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
  ShortcutKeys shortcut_keys() const override { return shortcut_keys_; }
  HostResult<void> set_tray_menu(std::string_view tray_id, const Menu& menu) override;
  HostResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
  HostResult<void> register_shortcut(std::string_view accelerator) override;
  HostResult<void> unregister_all_shortcuts() override;
  std::vector<std::string> registered_shortcuts() const override;
  HostResult<void> open_url(std::string_view url) override;
  HostResult<void> open_path(std::string_view path) override;
  HostResult<void> notify(std::string_view title, std::string_view body) override;
  bool capture_protection_supported() const override { return screen().capture_protection; }
  bool windows_placeable() const override { return true; }
  HostResult<bool> autostart_enabled() const override;
  HostResult<void> set_autostart(bool enabled) override;
  HostResult<void> register_url_scheme(std::string_view scheme) override;
  void exit(int code) override;

  // --- PageSink ---
  void deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
               const ordered_json& payload) override;
  HostResult<void> set_theme(std::string_view window_label, std::optional<std::string> theme) override;
  HostResult<void> start_dragging(std::string_view window_label) override;

  // The default screen: one 1920 x 1080 monitor whose work area leaves 30 pixels for a panel at the bottom.
  static Monitor fake_monitor();
  // The monitor of a window rectangle on the current screen (none when the screen has no monitor).
  std::optional<Monitor> monitor_for(Position position, Size size) const;

 private:
  friend class FakeWindow;
  void remove_window(const std::string& label);
  void record_request(json request);
  std::optional<Monitor> monitor_for_locked(Position position, Size size) const;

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
  std::vector<std::string> taken_shortcuts_;
  std::vector<std::string> opened_;
  std::vector<json> notifications_;
  std::vector<std::string> schemes_;
  bool autostart_ = false;
  bool open_fails_ = false;
  std::atomic<bool> tray_host_present_{true};
  std::atomic<ShortcutKeys> shortcut_keys_{ShortcutKeys::anywhere};
  std::atomic<bool> create_fails_{false};
  FakeScreen screen_;
  std::vector<json> window_requests_;
};

}  // namespace brunq::host
