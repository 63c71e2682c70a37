// The program's icon, carried in the executable and put where icon themes look for it (internal to this folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brunq::host::gtk {

// The icon as SVG text.
std::string_view app_icon_svg();

// Writes the icon as `<root>/hicolor/scalable/apps/<name>.svg` (unless that file already holds it) and answers
// `root`, a folder to add to an icon theme's search path; none when it cannot be written.
std::optional<std::filesystem::path> install_app_icon(const std::filesystem::path& root, std::string_view name);

}  // namespace brunq::host::gtk
