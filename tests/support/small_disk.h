#pragma once

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace brunq::test {

// A tmpfs of `bytes` mounted on a fresh folder for the life of the object, for the faults of a full disk (the
// tests run as root). `fill` takes every free byte with a filler file, `make_room` removes it again.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the mount worked; else why it did not.
  const std::string& error() const { return error_; }
  bool mounted() const { return error_.empty(); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir_.path() / p; }

  // Writes the filler until the disk refuses more; false when it could not be made.
  bool fill();
  void make_room();

 private:
  TempDir dir_;
  std::string error_;
};

// In a test: GTEST_SKIP when the disk could not be mounted, or a failure when CI is set.
#define BRUNQ_REQUIRE_SMALL_DISK(disk)                                  \
  do {                                                                  \
    if (!(disk).mounted()) {                                            \
      const char* ci_ = std::getenv("CI");                              \
      if (ci_ && *ci_) FAIL() << "no small disk: " << (disk).error();   \
      GTEST_SKIP() << "no small disk: " << (disk).error();              \
    }                                                                   \
  } while (0)

}  // namespace brunq::test
