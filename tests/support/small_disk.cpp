#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace brunq::test {

namespace {

constexpr const char* kFiller = ".filler";

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
    mounted_ = true;
  else
    failure_ = std::string("mount tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  int fd = ::open((dir_.path() / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(64 * 1024, 'f');
  std::size_t size = block.size();
  // Down to single bytes, so not even a small write fits afterwards.
  while (size > 0) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
}

void SmallDisk::make_room() { std::filesystem::remove(dir_.path() / kFiller); }

}  // namespace brunq::test
