// Start at login on Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<app id>.desktop, whose
// command runs this program with the launch arguments of a login start ("--background"). No toolkit here:
// the GTK host and the fake host share it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace brunq::host {

// The one argument the autostart entry passes.
inline constexpr std::string_view kBackgroundArg = "--background";

// <config_home>/autostart/<app_id>.desktop
std::filesystem::path autostart_file(const std::filesystem::path& config_home, std::string_view app_id);

// The entry's text: runs `executable` with `args`, each quoted for the Exec key.
HostResult<std::string> autostart_desktop_entry(std::string_view product_name, const std::filesystem::path& executable,
                                                const std::vector<std::string>& args);

// Whether the entry exists (a regular file).
HostResult<bool> autostart_entry_exists(const std::filesystem::path& file);
// Writes the entry whole (creating the folder), or removes it; removing a missing entry succeeds.
HostResult<void> write_autostart_entry(const std::filesystem::path& file, std::string_view product_name,
                                       const std::filesystem::path& executable, const std::vector<std::string>& args);
HostResult<void> remove_autostart_entry(const std::filesystem::path& file);

// The running program's entry under $XDG_CONFIG_HOME: on writes it with exactly "--background", off
// removes it.
HostResult<bool> autostart_enabled_for(std::string_view app_id);
HostResult<void> set_autostart_for(std::string_view app_id, std::string_view product_name, bool enabled);

}  // namespace brunq::host
