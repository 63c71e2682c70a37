// The notification-area icon on Linux. Where a StatusNotifier host runs (most panels today) the icon is a
// StatusNotifierItem through libayatana-appindicator; such items report no left click, so the menu's first
// item opens the main window there. On X11 desktops without one (legacy system trays) it is a
// GtkStatusIcon, which reports real clicks: a left click goes to the tray handler, a right click opens the
// menu. No GTK in this header. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace brunq::host::gtk {

class TrayIcon {
 public:
  enum class Kind { status_notifier, status_icon };

  struct Options {
    std::string id;            // the app's tray id ("brunq")
    std::string indicator_id;  // unique on the bus: "<app id>.<tray id>"
    std::string title;         // "Brunq"
    std::optional<Kind> kind;  // none: choose_kind()
    // The icon's name and the folder of icon themes holding it (install_app_icon): a status-notifier host reads
    // the icon from there. Empty: the windows' default icon, else a stock microphone, from the host's own theme.
    std::string icon_name;
    std::string icon_theme_path;
    std::function<void(const TrayEvent&)> on_event;
    std::function<void(std::string_view item_id)> on_menu;
  };

  // BRUNQ_TRAY ("appindicator" or "statusicon") when set; else a StatusNotifier watcher on the session bus
  // gives status_notifier, an X11 display without one gives status_icon, and anything else status_notifier.
  static Kind choose_kind();
  // Whether something shows an icon of this kind now: a StatusNotifier watcher on the session bus, or the
  // owner of the X11 system-tray selection of the default screen.
  static bool host_present(Kind kind);

  explicit TrayIcon(Options options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  const std::string& id() const { return options_.id; }
  Kind kind() const { return kind_; }

  // Replaces the menu with a new one built from `menu`; the old menu stays when that fails.
  HostResult<void> set_menu(const Menu& menu);
  HostResult<void> set_tooltip(std::string_view text);

  // For tests: the current menu's items as (id, label, enabled); separators have an empty id and label.
  struct ShownItem {
    std::string id;
    std::string label;
    bool enabled = true;
    bool separator = false;
  };
  std::vector<ShownItem> shown_items() const;
  // For tests: activates the item with this id as a user's choice would.
  bool activate(std::string_view item_id);
  // For tests: a button event on the status icon (status_icon only), as the toolkit would deliver it.
  bool press(int button, bool release);
  // For tests: the status icon's menu request (a right click); true when the menu is then shown.
  bool open_menu();

  struct Native;

 private:
  Options options_;
  Kind kind_;
  std::unique_ptr<Native> native_;
};

}  // namespace brunq::host::gtk
