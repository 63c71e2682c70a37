// An exclusive lock on a file (flock), held for as long as the object lives. The kernel drops it when the process
// ends, however it ends; programs this process starts never hold it (the file is opened close-on-exec). The file
// itself stays: removing it would let a later start lock a new file while an older holder still locks the old one.
//
//   auto lock = base::FileLock::try_lock(folder / "brunq.lock");
//   if (!lock && lock.error().held) ...   // another process holds it
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace brunq::base {

class FileLock {
 public:
  struct Error {
    bool held = false;     // another open of the file holds the lock
    std::error_code code;  // what failed otherwise (opening or locking the file)
  };

  // Opens `path` (made 0600 when missing) and takes the lock without waiting.
  static std::expected<FileLock, Error> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content with `text`, for whoever finds it locked; a failure is ignored.
  void write_note(std::string_view text);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brunq::base
