// Installing a verified release package over the running copy of the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace brunq::host {

inline constexpr std::string_view kSystemManagedText =
    "not supported: this copy is managed by the system's package manager";

// Puts a package in place of the installed program.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::expected<void, std::string> install(std::span<const std::uint8_t> package) = 0;
};

// The AppImage this process runs from: $APPIMAGE, but only when `self` (this executable) lies inside $APPDIR,
// where that AppImage is mounted. Both variables are inherited by whatever the program starts, so a program
// started from another AppImage sees that AppImage's values, and its executable lies outside that mount.
std::optional<std::filesystem::path> running_appimage(const char* appimage, const char* appdir,
                                                      const std::filesystem::path& self);
// The same for this process: its environment and /proc/self/exe.
std::optional<std::filesystem::path> running_appimage();

// The file an update replaces: the AppImage when running as one (running_appimage), else this executable.
std::optional<std::filesystem::path> install_target();

// Replaces `target` whole with `bytes`: a temporary file beside it with the old file's mode, written and
// flushed to disk, renamed over the old file, then the folder flushed. Any failure leaves the old file as it
// was and no temporary file behind. A file under /usr is refused with kSystemManagedText.
std::expected<void, std::string> replace_file_in_place(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes);

// The installer of a tarball or AppImage copy: replace_file_in_place on its target.
class FileInstaller final : public Installer {
 public:
  explicit FileInstaller(std::filesystem::path target) : target_(std::move(target)) {}
  std::expected<void, std::string> install(std::span<const std::uint8_t> package) override;

 private:
  std::filesystem::path target_;
};

}  // namespace brunq::host
