/*
 * Ties a flock to one descriptor: try_lock opens and locks it, moves hand it on, and closing it
 * releases the lock. An fd_ of -1 marks an object that holds nothing. The lock belongs to the
 * open, so a second try_lock in the same process also finds it held.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brunq::base {

std::expected<FileLock, FileLock::Error> FileLock::try_lock(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error{.code = {errno, std::generic_category()}});
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, as close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(Error{.held = e == EWOULDBLOCK, .code = {e, std::generic_category()}});
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLock::write_note(std::string_view text) {
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return;
  off_t at = 0;
  while (!text.empty()) {
    // A short write moves on by n bytes: after 3 of 10, the next starts at offset 3.
    const ssize_t n = ::pwrite(fd_, text.data(), text.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

}  // namespace brunq::base
