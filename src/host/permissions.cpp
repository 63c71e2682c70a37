/*
 * Decides what a page may ask of the host. A fixed list of full command names is copied into one
 * grant per window label, and a lookup by label and command then answers yes or no, with a missing
 * label or an unlisted host command ending in no. Application commands skip the list and depend on
 * a single flag of the window's grant. The URL check at the end is separate: it uses no grant and
 * judges the address text alone.
 */
#include "host/permissions.h"

#include <array>
#include <cctype>

namespace brunq::host {

namespace {

// The host commands every window of ours may call: the default sets of the host's groups, the five window
// setters the interface needs, the current deep link, notifications and opening URLs. Not here: creating,
// closing, moving or resizing windows from a page, global shortcuts, start at login, updates, and the
// deep-link registration.
constexpr std::array<std::string_view, 116> kStandardHostCommands = {
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|host_version",
    // deep-link (1)
    "plugin:deep-link|get_current",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // notification (17)
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel",
    "plugin:notification|get_active", "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted", "plugin:notification|list_channels",
    "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|remove_listener",
    "plugin:notification|request_permission", "plugin:notification|show",
    // opener (1)
    "plugin:opener|open_url",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window (33)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|hide",
    "plugin:window|inner_position", "plugin:window|inner_size", "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top", "plugin:window|is_closable", "plugin:window|is_decorated",
    "plugin:window|is_enabled", "plugin:window|is_focused", "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable", "plugin:window|is_maximized", "plugin:window|is_minimizable",
    "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|monitor_from_point", "plugin:window|outer_position", "plugin:window|outer_size",
    "plugin:window|primary_monitor", "plugin:window|scale_factor", "plugin:window|scene_identifier",
    "plugin:window|set_focus", "plugin:window|set_theme", "plugin:window|show", "plugin:window|start_dragging",
    "plugin:window|theme", "plugin:window|title",
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // The cast matters because std::tolower is undefined for a negative value, which a plain char
  // above 0x7f can be.
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// Builds the same grant three times, since each label owns its set. A window created under another
// label has no entry and is refused everything until `set` adds one.
Permissions Permissions::standard() {
  Permissions p;
  for (std::string_view label : {"main", "panel", "prompt"}) {
    PermissionSet set;
    set.app_commands = true;  // every window may call each application command; the bodies check the rest
    // Copies each name into an owned string, so a set changed later for one window leaves the
    // shared list and the other windows alone.
    for (auto name : kStandardHostCommands) set.host_commands.emplace(name);
    p.set(std::string(label), std::move(set));
  }
  return p;
}

// The span points at a constant with static storage, so callers may keep it for the life of the
// program.
std::span<const std::string_view> Permissions::standard_host_commands() { return kStandardHostCommands; }

// Looks the window up first, then splits on the "plugin:" prefix. For "main", "plugin:window|show"
// is found in the set and allowed, while "plugin:window|close" is not in it and is refused.
bool Permissions::allows(std::string_view label, std::string_view command) const {
  auto it = sets_.find(std::string(label));
  if (it == sets_.end()) return false;
  // An application command is not matched by name here: any name without the prefix gets the
  // window's flag, even one that no command answers to.
  if (!is_host_command(command)) return it->second.app_commands;
  return it->second.host_commands.contains(std::string(command));
}

bool opener_allows(std::string_view url) {
  // Taken as unsigned so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative and
  // fail the `<= 0x20` test.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"})
    if (starts_with_nocase(url, prefix)) return true;
  return false;
}

}  // namespace brunq::host
