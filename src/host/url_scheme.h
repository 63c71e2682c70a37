// Registration of the deep-link URL scheme for this user: a desktop entry in
// $XDG_DATA_HOME/applications that handles "x-scheme-handler/<scheme>", and the desktop database.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "host/host.h"

namespace brunq::host {

// The full path of the running executable.
HostResult<std::filesystem::path> current_executable();

// One argument of a desktop entry's Exec key, quoted and escaped as the desktop-entry format asks
// (double quotes, backslash before `"`, "`", "$" and "\", "%" doubled, then the string escapes of the file).
// None for a path with control characters, which no Exec key can carry.
std::optional<std::string> desktop_exec_argument(std::string_view path);

// The desktop entry's text.
HostResult<std::string> url_scheme_desktop_entry(std::string_view scheme, std::string_view app_name,
                                                 const std::filesystem::path& exe);

// The file the entry is written to: <data_home>/applications/<scheme>.desktop.
std::filesystem::path url_scheme_desktop_file(const std::filesystem::path& data_home, std::string_view scheme);

// Writes the entry (whole, through a temporary file) and refreshes the desktop database of that folder when
// the tool exists. Errors name what failed.
HostResult<void> register_url_scheme_desktop(std::string_view scheme, std::string_view app_name,
                                             const std::filesystem::path& data_home,
                                             const std::filesystem::path& exe);

}  // namespace brunq::host
