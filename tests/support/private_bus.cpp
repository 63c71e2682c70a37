/*
 * Builds the folder a private D-Bus daemon is started from: it creates services, copies the shared
 * configuration to bus.conf, then copies in one service file for each name asked for. Errors
 * travel through one error_code, and the first failure ends the work with its text.
 */
#include "support/private_bus.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

namespace brunq::test {

namespace fs = std::filesystem;

namespace {

// The folders the machine's session services are in, as the bus's standard session folders list them.
std::vector<fs::path> system_service_folders() {
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::istringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
  std::vector<fs::path> out;
  for (std::string dir; std::getline(list, dir, ':');)
    if (!dir.empty()) out.push_back(fs::path(dir) / "dbus-1/services");
  // Searched even when XDG_DATA_DIRS leaves it out; a repeat does no harm, as the first match ends
  // the search.
  out.push_back("/usr/share/dbus-1/services");
  return out;
}

}  // namespace

std::expected<fs::path, std::string> write_private_bus(const fs::path& folder,
                                                        const std::vector<std::string>& system_services) {
  std::error_code error;
  fs::create_directories(folder / "services", error);
  const fs::path config = folder / "bus.conf";
  if (!error)
    fs::copy_file(fs::path(BRUNQ_TEST_SUPPORT_DIR) / "session_bus.conf", config,
                  fs::copy_options::overwrite_existing, error);
  if (error)
    return std::unexpected("could not write the bus configuration in " + folder.string() + ": " + error.message());
  const auto folders = system_service_folders();
  for (const auto& name : system_services) {
    bool copied = false;
    for (const auto& dir : folders) {
      const fs::path file = dir / (name + ".service");
      // Folders earlier in XDG_DATA_DIRS win. A missing file may set `error` here, which a
      // successful copy later clears.
      if (!fs::is_regular_file(file, error)) continue;
      fs::copy_file(file, folder / "services" / file.filename(), fs::copy_options::overwrite_existing, error);
      if (error) return std::unexpected("could not copy " + file.string() + ": " + error.message());
      copied = true;
      break;
    }
    if (!copied) return std::unexpected("no D-Bus service file for " + name + " (is its package installed?)");
  }
  return config;
}

}  // namespace brunq::test
