#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brunq::base {

// $XDG_DATA_HOME (default ~/.local/share) joined with the application identifier.
std::filesystem::path app_data_dir();
// $XDG_CONFIG_HOME (default ~/.config).
std::filesystem::path config_home();
// $XDG_DATA_HOME (default ~/.local/share).
std::filesystem::path data_home();
// $XDG_RUNTIME_DIR, or when unset the private folder /tmp/brunq-runtime-<uid> (private_runtime_dir). Fails with
// why when that folder cannot be trusted.
std::expected<std::filesystem::path, std::string> runtime_dir();
// `dir` as a runtime folder of the user `uid`: made 0700 when missing, then taken only when lstat finds a
// directory (not a link) owned by `uid` that grants nobody else any access. /tmp is shared: another user could
// have made the folder first.
std::expected<std::filesystem::path, std::string> private_runtime_dir(const std::filesystem::path& dir, uid_t uid);

// Creates `folder` and its missing parents 0700, like the data folder that holds them: what a meeting leaves
// there (audio, screenshots) is the user's alone. Folders that exist keep their mode.
std::error_code create_private_folders(const std::filesystem::path& folder);

}  // namespace brunq::base
