// A private X server for the display tests: Xvfb on a display number it picks itself (so tests running side by
// side never race for one), with one screen of the given size and depth, no TCP listener, and no reset when the
// last client leaves (so what a test painted stays). While the object lives, this process has DISPLAY pointing
// at it.
#pragma once

#include <optional>
#include <string>

#include "support/pulse_daemon.h"
#include "support/temp_dir.h"

namespace brunq::test {

class XvfbServer {
 public:
  struct Options {
    int width = 320;
    int height = 240;
    int depth = 24;
  };
  XvfbServer() : XvfbServer(Options{}) {}
  explicit XvfbServer(Options options);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;
  std::optional<ChildProcess> server_;
  std::string display_;
  std::string failure_;
  std::optional<ScopedEnv> env_;
};

// In a test body or SetUp: an X server that could not start fails the test when CI is set, else skips it.
#define BRUNQ_REQUIRE_XVFB(server)                                                 \
  do {                                                                             \
    if (!(server).ok()) {                                                          \
      if (std::getenv("CI")) FAIL() << "Xvfb: " << (server).failure();            \
      GTEST_SKIP() << "Xvfb: " << (server).failure();                             \
    }                                                                              \
  } while (0)

}  // namespace brunq::test
