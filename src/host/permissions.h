// Which commands a page may call, by the label of its window.
//
// Host commands ("plugin:<group>|<command>") are granted one by one; the application's own commands are
// granted as a whole per window. A window whose label has no set gets nothing at all.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace brunq::host {

inline constexpr std::string_view kHostCommandPrefix = "plugin:";

inline bool is_host_command(std::string_view name) { return name.starts_with(kHostCommandPrefix); }

struct PermissionSet {
  std::unordered_set<std::string> host_commands;  // full names, "plugin:event|listen"
  bool app_commands = false;                      // the application's commands (the dispatcher's table)
};

class Permissions {
 public:
  // The compiled-in grant of the windows "main", "panel" and "prompt".
  static Permissions standard();
  // Every host command that the standard grant allows (the same list for the three windows).
  static std::span<const std::string_view> standard_host_commands();

  void set(std::string label, PermissionSet set) { sets_[std::move(label)] = std::move(set); }
  // Whether a page of window `label` may call `command` (a host or an application command).
  bool allows(std::string_view label, std::string_view command) const;

 private:
  std::unordered_map<std::string, PermissionSet> sets_;
};

// The URL opener's scope: "mailto:*", "tel:*", "http://*", "https://*" (the scheme compared without regard to
// case); a URL with control characters or white space is refused as well.
bool opener_allows(std::string_view url);

}  // namespace brunq::host
