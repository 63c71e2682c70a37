/*
 * Mounts a size-limited tmpfs over the temporary folder and fills it with one removable file until
 * writes fail. A failed mount leaves its reason in error_, which also tells the destructor that
 * there is nothing to unmount.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace brunq::test {

namespace {
constexpr const char* kFiller = ".filler";
}

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0)
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
}

// The body runs before dir_ is destroyed, so the mount is detached before TempDir removes the
// folder.
SmallDisk::~SmallDisk() {
  // Lazily: a process that still holds a file there (a child that is being reaped) does not keep it mounted.
  if (error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
  const int fd = ::open((dir_.path() / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::array<char, 4096> block{};
  bool full = false;
  for (;;) {
    const ssize_t w = ::write(fd, block.data(), block.size());
    if (w < 0 && errno == EINTR) continue;
    // A short write just loops again; the error that ends the loop tells a full disk from another
    // failure.
    if (w < 0) {
      full = errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

void SmallDisk::make_room() {
  std::error_code ec;
  std::filesystem::remove(dir_.path() / kFiller, ec);
}

}  // namespace brunq::test
