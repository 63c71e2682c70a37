/*
 * Finds the file that an update must replace and swaps its contents in one step. The target is the
 * AppImage when the running executable lies inside its mount, otherwise the executable itself. The
 * replacement is built in a temporary file beside the target and renamed over it last, so a
 * failure before the rename leaves the target untouched. A small owner object closes and removes
 * the temporary file on every early return.
 */
#include "host/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace brunq::host {

namespace {

// Reads errno, so call it straight after the failing call. In a return statement the text is built
// before TempFile's destructor can change errno.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Closes the descriptor and, until kept, removes the temporary file.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close() {
    if (fd_ < 0) return true;
    // fd_ becomes -1 before the close, so a failed close is not repeated by the destructor on a
    // number that may already be reused.
    return ::close(std::exchange(fd_, -1)) == 0;
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

// Links are resolved first, so a path elsewhere that leads into /usr counts too; if resolving
// fails, the path is judged as given.
bool under_usr(const std::filesystem::path& path) {
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(path, ec);
  const std::string text = (ec ? path : real).string();
  return text.starts_with("/usr/");
}

}  // namespace

std::optional<std::filesystem::path> running_appimage(const char* appimage, const char* appdir,
                                                      const std::filesystem::path& self) {
  if (!appimage || *appimage != '/' || !appdir || *appdir != '/' || self.empty()) return std::nullopt;
  std::error_code ec;
  const auto mount = std::filesystem::weakly_canonical(appdir, ec);
  if (ec) return std::nullopt;
  const auto exe = std::filesystem::weakly_canonical(self, ec);
  if (ec) return std::nullopt;
  // Whole components: /tmp/.mount_a is not inside /tmp/.mount_ab.
  auto [m, e] = std::mismatch(mount.begin(), mount.end(), exe.begin(), exe.end());
  // With mount /tmp/.mount_a and executable /tmp/.mount_a/usr/bin/x, m reaches its end and e stops
  // at usr. If e is also at its end, the executable path is the mount itself, not something inside
  // it.
  if (m != mount.end() || e == exe.end()) return std::nullopt;
  return std::filesystem::path(appimage);
}

std::optional<std::filesystem::path> running_appimage() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), self);
}

std::optional<std::filesystem::path> install_target() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  if (auto appimage = running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), self)) return appimage;
  return self;
}

std::expected<void, std::string> replace_file_in_place(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
  if (under_usr(target)) return std::unexpected(std::string(kSystemManagedText));
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return std::unexpected(errno_text("the installed file"));

  // A bare file name has an empty parent, which stands for the current folder.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  // Same folder, because rename cannot cross file systems. For /opt/app this gives
  // /opt/.app.update-XXXXXX, and mkostemp writes the real name over the X's.
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("a temporary file beside the installed one"));
  TempFile temp(fd, pattern);

  // mkostemp creates the file for its owner alone, so without this an executable would lose its
  // execute permission.
  if (::fchmod(temp.fd(), old.st_mode & 07777) != 0) return std::unexpected(errno_text("the file mode"));
  std::size_t written = 0;
  // A write may be short: after 4 of 10 bytes the next call starts at offset 4 with 6 left.
  while (written < bytes.size()) {
    ssize_t n = ::write(temp.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text("writing the new file"));
    written += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(temp.fd()) != 0) return std::unexpected(errno_text("flushing the new file"));
  if (!temp.close()) return std::unexpected(errno_text("closing the new file"));
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return std::unexpected(errno_text("replacing the installed file"));
  temp.keep();

  // The rename is durable once the folder is flushed; the new file is in place either way.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> FileInstaller::install(std::span<const std::uint8_t> package) {
  return replace_file_in_place(target_, package);
}

}  // namespace brunq::host
