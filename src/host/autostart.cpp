/*
 * Turns starting at login on or off by writing or deleting one desktop entry file. Switching on
 * builds the whole text first, so a path or argument that can't be quoted fails before the folder
 * or the file is touched. The entry functions take the file's path as a parameter;
 * autostart_enabled_for and set_autostart_for derive it from the user's configuration folder and
 * pass it down. The file itself is the only state, so nothing is remembered between calls.
 */
#include "host/autostart.h"

#include <system_error>

#include "base/coro.h"
#include "base/files.h"
#include "base/paths.h"
#include "host/url_scheme.h"

namespace brunq::host {

namespace {
HostError error(std::string what, const std::error_code& ec) { return HostError{what + ": " + ec.message()}; }
}  // namespace

std::filesystem::path autostart_file(const std::filesystem::path& config_home, std::string_view app_id) {
  return config_home / "autostart" / (std::string(app_id) + ".desktop");
}

HostResult<std::string> autostart_desktop_entry(std::string_view product_name, const std::filesystem::path& executable,
                                                const std::vector<std::string>& args) {
  auto exe = desktop_exec_argument(executable.string());
  if (!exe) return std::unexpected(HostError{"the program's path can't be written in a desktop entry"});
  std::string exec = *exe;
  for (const auto& a : args) {
    auto quoted = desktop_exec_argument(a);
    if (!quoted) return std::unexpected(HostError{"an argument can't be written in a desktop entry"});
    exec += " " + *quoted;
  }
  std::string name;
  // The format holds one key per line, so a line break in the name would begin a new line of the
  // entry: "A\nB" is written as "Name=A B".
  for (char c : product_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + name + "\n";
  out += "Exec=" + exec + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

HostResult<bool> autostart_entry_exists(const std::filesystem::path& file) {
  std::error_code ec;
  auto st = std::filesystem::status(file, ec);
  // A missing file sets the error code too, so that one is let through and the type check below
  // answers false; other errors, such as a folder that may not be searched, go to the caller.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(error("start at login", ec));
  return std::filesystem::is_regular_file(st);
}

HostResult<void> write_autostart_entry(const std::filesystem::path& file, std::string_view product_name,
                                       const std::filesystem::path& executable, const std::vector<std::string>& args) {
  BRUNQ_TRY(std::string text, autostart_desktop_entry(product_name, executable, args));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(error("start at login: " + file.parent_path().string(), ec));
  if (auto r = base::write_file_atomic(file, text); !r) return std::unexpected(error("start at login: " + file.string(), r.error()));
  return {};
}

HostResult<void> remove_autostart_entry(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(error("start at login: " + file.string(), ec));
  return {};
}

HostResult<bool> autostart_enabled_for(std::string_view app_id) {
  return autostart_entry_exists(autostart_file(base::config_home(), app_id));
}

HostResult<void> set_autostart_for(std::string_view app_id, std::string_view product_name, bool enabled) {
  auto file = autostart_file(base::config_home(), app_id);
  if (!enabled) return remove_autostart_entry(file);
  // Looked up at each enabling, so switching on again rewrites the entry with the program's
  // present path.
  BRUNQ_TRY(std::filesystem::path exe, current_executable());
  return write_autostart_entry(file, product_name, exe, {std::string(kBackgroundArg)});
}

}  // namespace brunq::host
