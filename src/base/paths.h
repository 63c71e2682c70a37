#pragma once

#include <filesystem>

namespace brunq::base {

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
std::filesystem::path app_data_dir();
// $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path config_home();
// $XDG_DATA_HOME (default ~/.local/share).
std::filesystem::path data_home();
// $XDG_RUNTIME_DIR, or a per-user folder under /tmp when unset.
std::filesystem::path runtime_dir();

}  // namespace brunq::base
