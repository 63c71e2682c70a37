// A small tmpfs mounted for one test, to run real code out of disk space: fill() takes every free byte,
// make_room() gives it back. Mounting needs root (the test suites run as root); `failure()` says why there is
// no disk otherwise.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace brunq::test {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes = 2 * 1024 * 1024);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir_.path() / p; }

  // Writes a filler file until the disk answers ENOSPC.
  void fill();
  // Removes the filler.
  void make_room();

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string failure_;
};

// In a test: GTEST_SKIP when the disk could not be mounted, or a failure when CI is set.
#define BRUNQ_REQUIRE_SMALL_DISK(disk)                                                          \
  do {                                                                                          \
    if (!(disk).mounted()) {                                                                    \
      const char* ci_ = std::getenv("CI");                                                      \
      if (ci_ && *ci_) FAIL() << "no small disk: " << (disk).failure();                         \
      GTEST_SKIP() << "no small disk: " << (disk).failure();                                    \
    }                                                                                           \
  } while (0)

}  // namespace brunq::test
