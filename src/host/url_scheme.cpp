/*
 * Registers the running program as this user's handler for a URL scheme. The executable's path is
 * escaped into an Exec line, the entry is written under the data folder, and the desktop database
 * is refreshed last, since it is built from the files in that folder. Failures up to the write are
 * returned as errors, while the refresh is best effort.
 */
#include "host/url_scheme.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/coro.h"
#include "base/files.h"
#include "base/log.h"
#include "host/log_targets.h"

extern char** environ;

namespace brunq::host {

HostResult<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(HostError{fmt::format("the executable's path is unknown: {}", ec.message())});
  return p;
}

std::optional<std::string> desktop_exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The file format's own escapes of a string value: only the backslash can occur here.
  std::string out;
  // A path /opt/a$b has become "/opt/a\$b" in quotes by now, and leaves here as "/opt/a\\$b". A
  // backslash in the path ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

HostResult<std::string> url_scheme_desktop_entry(std::string_view scheme, std::string_view app_name,
                                                 const std::filesystem::path& exe) {
  auto arg = desktop_exec_argument(exe.string());
  if (!arg) return std::unexpected(HostError{"the executable's path cannot be written into a desktop entry"});
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={0}\n"
      "Exec={1} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/{2};\n",
      app_name, *arg, scheme);
}

std::filesystem::path url_scheme_desktop_file(const std::filesystem::path& data_home, std::string_view scheme) {
  return data_home / "applications" / (std::string(scheme) + ".desktop");
}

namespace {

// Runs `update-desktop-database -q <dir>` and waits; a missing tool is no failure.
void update_desktop_database(const std::filesystem::path& dir) {
  std::string d = dir.string();
  const char* argv[] = {"update-desktop-database", "-q", d.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error code itself, so the log text comes from rc and not from errno.
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    base::log::debug(log_targets::desktop_lib, "url scheme: no desktop database tool ({})", std::strerror(rc));
    return;
  }
  int status = 0;
  // Reaps the child so that no zombie stays behind; a signal only restarts the wait, and the exit
  // status is ignored.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HostResult<void> register_url_scheme_desktop(std::string_view scheme, std::string_view app_name,
                                             const std::filesystem::path& data_home,
                                             const std::filesystem::path& exe) {
  // The text is built first, so a path that cannot be escaped fails before any folder or file is
  // created.
  BRUNQ_TRY(std::string text, url_scheme_desktop_entry(scheme, app_name, exe));
  auto file = url_scheme_desktop_file(data_home, scheme);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(HostError{fmt::format("{}: {}", file.parent_path().string(), ec.message())});
  if (auto r = base::write_file_atomic(file, text); !r)
    return std::unexpected(HostError{fmt::format("{}: {}", file.string(), r.error().message())});
  update_desktop_database(file.parent_path());
  return {};
}

}  // namespace brunq::host
