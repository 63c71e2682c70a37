/*
 * Works out the base folders for data, configuration and runtime files and creates folders closed
 * to other users. An absolute XDG variable wins; otherwise the data and configuration folders fall
 * back below HOME, and the runtime folder to a per-user one in /tmp, which has to pass the
 * ownership and mode checks of private_runtime_dir before it is returned.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/build_config.h"

namespace brunq::base {

namespace {

std::filesystem::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? std::filesystem::path(h) : std::filesystem::path("/tmp");
}

std::filesystem::path xdg(const char* var, const char* fallback_below_home) {
  const char* v = std::getenv(var);
  // XDG says relative values are invalid and must be ignored.
  if (v && *v == '/') return v;
  return home() / fallback_below_home;
}

}  // namespace

std::filesystem::path data_home() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path config_home() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::filesystem::path app_data_dir() { return data_home() / std::string(build::kAppId); }

std::expected<std::filesystem::path, std::string> runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && *v == '/') return std::filesystem::path(v);
  return private_runtime_dir(std::filesystem::path("/tmp") / ("brunq-runtime-" + std::to_string(getuid())), getuid());
}

std::expected<std::filesystem::path, std::string> private_runtime_dir(const std::filesystem::path& dir, uid_t uid) {
  // An existing entry is no failure here; the checks below decide whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != uid) return std::unexpected(dir.string() + " belongs to another user");
  // A single group or other bit refuses the folder: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return dir;
}

std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.empty() || std::filesystem::is_directory(folder, ec)) return {};
  // Parents come first, since mkdir makes one level: for /d/a/b with just /d present, the
  // recursion stops at /d, then makes a and b.
  if (folder.has_parent_path() && folder.parent_path() != folder)
    if (auto parent = create_private_folders(folder.parent_path())) return parent;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace brunq::base
