#include "base/paths.h"

#include <unistd.h>

#include <cstdlib>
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

std::filesystem::path runtime_dir() {
  const char* v = std::getenv("XDG_RUNTIME_DIR");
  if (v && *v == '/') return v;
  return std::filesystem::path("/tmp") / ("brunq-runtime-" + std::to_string(getuid()));
}

}  // namespace brunq::base
