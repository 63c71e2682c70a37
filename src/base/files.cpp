/*
 * POSIX file helpers that hand failures back as error codes or swallow them. write_file_atomic
 * fills a temporary beside the target and renames it into place only after fsync succeeds; a
 * failure after the open unlinks the temporary. What a crash leaves behind is collected by name in
 * remove_stale_temporaries.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"

namespace brunq::base {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  // Same folder, so the rename stays within one file system; the random suffix and O_EXCL keep
  // concurrent writers off each other's temporary.
  tmp += ".tmp-" + new_uuid_v4().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close and unlink, which may overwrite errno.
      auto ec = last_error();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(ec);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so failing to sync the folder is not reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
  std::error_code ec;
  // An unreadable folder or a failed step sets ec and ends the loop without throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // "settings.json.tmp-1a2b3c4d" matches. type_ec is separate from ec, so one failed removal
    // does not stop the loop.
    if (name.find(".json.tmp-") != std::string::npos && it->is_regular_file(type_ec))
      std::filesystem::remove(it->path(), type_ec);
  }
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool exists_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char ch : id) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20;
    // the cast keeps such names valid.
    auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace brunq::base
