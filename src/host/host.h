// The desktop host as the back end sees it: windows, events to pages, tray, shortcuts, opener,
// notifications, start at login and the main loop. No GTK here: host/gtk implements it for the real
// program, host/fake for tests and the headless driver.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::host {

using json = nlohmann::json;
// Values whose member order is part of what the pages read (command answers).
using ordered_json = nlohmann::ordered_json;

// `not_supported`: the desktop has no such facility (for example capture protection on X11 and Wayland);
// callers that can live without it tell it from a failure by this kind, not by the text.
enum class HostErrorKind { failed, not_supported };

struct HostError {
  std::string message;
  HostErrorKind kind = HostErrorKind::failed;
};

inline constexpr std::string_view kCaptureProtectionUnsupported = "capture protection is not supported on this system";
template <typename T>
using HostResult = std::expected<T, HostError>;

// Physical pixels unless a name says logical.
struct Position {
  int x = 0;
  int y = 0;
  bool operator==(const Position&) const = default;
};
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Monitor {
  std::string name;
  Position position;       // physical
  Size size;               // physical
  Position work_position;  // physical: the area not taken by panels and docks
  Size work_size;
  double scale_factor = 1.0;
};

struct WindowOptions {
  std::string label;
  std::string page;  // path below the asset root, e.g. "index.html"
  std::string title;
  double width = 800;  // logical
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;  // logical; unset: centred
  std::optional<double> y;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
};

// A small window that floats over the others: fixed size, built hidden, transparent, undecorated, above
// everything, neither focused nor focusable, and kept off the taskbar and the pager (it is part of the program's
// one entry there, not a second one).
inline WindowOptions floating_window_options(std::string label, std::string page, double width, double height) {
  WindowOptions o;
  o.label = std::move(label);
  o.page = std::move(page);
  o.title = "Brunq";
  o.width = width;
  o.height = height;
  o.resizable = false;
  o.visible = false;
  o.transparent = true;
  o.decorations = false;
  o.always_on_top = true;
  o.focused = false;
  o.focusable = false;
  o.skip_taskbar = true;
  return o;
}

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // The URL of the top-level document shown now.
  virtual std::string url() const = 0;

  virtual HostResult<void> show() = 0;
  virtual HostResult<void> hide() = 0;
  virtual HostResult<void> set_focus() = 0;
  virtual HostResult<void> minimize() = 0;
  virtual HostResult<void> unminimize() = 0;
  virtual HostResult<void> close() = 0;  // destroys the window and its view
  virtual HostResult<bool> is_visible() const = 0;
  virtual HostResult<bool> is_minimized() const = 0;

  virtual HostResult<Position> outer_position() const = 0;
  virtual HostResult<Size> outer_size() const = 0;
  virtual HostResult<Size> inner_size() const = 0;
  virtual HostResult<double> scale_factor() const = 0;
  virtual HostResult<std::optional<Monitor>> current_monitor() const = 0;
  virtual HostResult<std::optional<Monitor>> primary_monitor() const = 0;
  virtual HostResult<std::vector<Monitor>> available_monitors() const = 0;

  virtual HostResult<void> set_position(Position physical) = 0;
  virtual HostResult<void> set_size(Size physical) = 0;
  virtual HostResult<void> set_always_on_top(bool on) = 0;
  virtual HostResult<void> set_focusable(bool on) = 0;
  virtual HostResult<void> set_decorations(bool on) = 0;
  virtual HostResult<void> set_ignore_cursor_events(bool on) = 0;
  // Hiding a window from screen capture: not available on X11/Wayland, answers `not_supported` there.
  virtual HostResult<void> set_capture_protection(bool on) = 0;
  // Replaces the page; `page` is a path below the asset root.
  virtual HostResult<void> navigate(std::string_view page) = 0;
};

enum class WindowEventKind { close_requested, moved, resized, focused, blurred, destroyed, scale_changed };

struct WindowEvent {
  WindowEventKind kind;
  Position position;  // moved
  Size size;          // resized
  // moved: the user moved the window (a drag they started), not the program or the window manager placing it.
  bool by_user = false;
  // close_requested: the handler sets this to keep the window open (the host then does not close it).
  mutable bool prevent_close = false;
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::optional<bool> checked;  // a check item when set

  static MenuItem item(std::string id, std::string label, bool enabled = true) {
    return MenuItem{std::move(id), std::move(label), enabled, false, std::nullopt};
  }
  static MenuItem sep() { return MenuItem{"", "", true, true, std::nullopt}; }
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class TrayEventKind { click, double_click, enter, leave };
enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };
struct TrayEvent {
  std::string tray_id;
  TrayEventKind kind;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

enum class ShortcutState { pressed, released };

// Where the keys of the global shortcuts reach the program here: anywhere (key grabs on an X server), through
// the desktop's GlobalShortcuts portal (which lets the user confirm or change the keys), only while one of the
// program's own windows has focus (grabs through XWayland on a Wayland desktop), or nowhere. Command-line
// actions (`brunq --action <name>`) work on every desktop.
enum class ShortcutKeys { anywhere, portal, focused_window, none };
constexpr std::string_view shortcut_keys_name(ShortcutKeys keys) {
  switch (keys) {
    case ShortcutKeys::anywhere: return "anywhere";
    case ShortcutKeys::portal: return "portal";
    case ShortcutKeys::focused_window: return "focused_window";
    case ShortcutKeys::none: break;
  }
  return "none";
}

// How the navigation guard answers a navigation of a view.
enum class NavigationDecision { allow, deny };

// A page's command call, as the bridge hands it to the app's invoke handler.
struct Invocation;

// What the app registers with the host before it runs.
struct Handlers {
  std::function<void()> setup;  // once, on the main thread, when the loop is ready; may throw -> host fails
  std::function<void(Window&, const WindowEvent&)> window_event;
  std::function<NavigationDecision(Window&, std::string_view url)> navigation;
  std::function<void(std::vector<std::string> args, std::string cwd)> second_launch;
  std::function<void(std::vector<std::string> urls)> deep_link;
  std::function<void(const TrayEvent&)> tray_event;
  std::function<void(std::string_view menu_id)> menu_event;
  std::function<void(std::string_view accelerator, ShortcutState)> shortcut;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs `fn` on the main thread (the event loop). Safe from any thread; never waits.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Main thread only.
  virtual HostResult<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

  // Events to pages: only views that listen to the event get it. Thread-safe and non-blocking.
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const ordered_json& payload) = 0;
  // Whether the page of window `label` listens to `event` now.
  virtual bool is_listening(std::string_view label, std::string_view event) const = 0;
  // Calls `fn` once, on the main thread, the next time window `label` starts listening to `event`.
  virtual void once_listening(std::string_view label, std::string_view event, std::function<void()> fn) = 0;

  // Whether the desktop shows tray icons now (a StatusNotifier host, or an X11 system tray for the legacy
  // icon). Without one the tray icon is not seen: a hidden window would have no way back. Main thread.
  virtual bool tray_host_present() const = 0;
  // Tray icon and its menu (main thread).
  virtual HostResult<void> set_tray_menu(std::string_view tray_id, const Menu& menu) = 0;
  virtual HostResult<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) = 0;

  // Global shortcuts, in accelerator text such as "CommandOrControl+Shift+R".
  virtual HostResult<void> register_shortcut(std::string_view accelerator) = 0;
  virtual HostResult<void> unregister_all_shortcuts() = 0;
  virtual std::vector<std::string> registered_shortcuts() const = 0;
  // Where the registered shortcuts' keys work on this desktop. Main thread.
  virtual ShortcutKeys shortcut_keys() const = 0;
  // Where the desktop holds the keys for the program (the GlobalShortcuts portal): the accelerators its answer
  // named, each with the desktop's description of its trigger (empty when it gave none). Empty elsewhere. Main
  // thread.
  struct HeldShortcut {
    std::string accelerator;
    std::string trigger;
  };
  virtual std::vector<HeldShortcut> held_shortcuts() const { return {}; }

  // Opener: the system's handler for a URL or a file.
  virtual HostResult<void> open_url(std::string_view url) = 0;
  virtual HostResult<void> open_path(std::string_view path) = 0;

  virtual HostResult<void> notify(std::string_view title, std::string_view body) = 0;

  // Whether windows can be kept out of screen capture and screen sharing here (X11 and Wayland: never).
  // Where it is not, `set_capture_protection(true)` answers kCaptureProtectionUnsupported (false always works).
  virtual bool capture_protection_supported() const = 0;
  // Whether the desktop lets the program put its floating windows (the panel, the prompt card) in a corner: an X
  // server, or a Wayland compositor offering layer-shell. Elsewhere (GNOME on Wayland) the desktop places them.
  virtual bool windows_placeable() const = 0;

  // Start at login (the autostart entry passes "--background").
  virtual HostResult<bool> autostart_enabled() const = 0;
  virtual HostResult<void> set_autostart(bool enabled) = 0;

  // Deep-link scheme registration for this user.
  virtual HostResult<void> register_url_scheme(std::string_view scheme) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace brunq::host
