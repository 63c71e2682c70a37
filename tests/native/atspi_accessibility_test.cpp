// The AT-SPI back end without an accessibility bus (the real bus is exercised by the recorder's Chromium test).
#include "native/linux/atspi_accessibility.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brunq::native::atspi {
namespace {

TEST(AtspiAccessibility, WithoutABusConnectFailsWithItsReason) {
  test::TempDir dir;
  const std::string nowhere = "unix:path=" + (dir / "no-bus").string();
  test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str());
  test::ScopedEnv display("DISPLAY", nullptr);
  test::ScopedEnv direct("AT_SPI_BUS_ADDRESS", nullptr);
  AtspiAccessibility accessibility;
  const auto session_or = accessibility.connect();
  ASSERT_FALSE(session_or);
  EXPECT_EQ(fmt_native_error(session_or.error()), "audio: accessibility: no accessibility bus");
  // A later attempt asks again: the library is not left half set up, nor the one-session gate closed.
  const auto again = accessibility.connect();
  ASSERT_FALSE(again);
  EXPECT_EQ(fmt_native_error(again.error()), "audio: accessibility: no accessibility bus");
}

}  // namespace
}  // namespace brunq::native::atspi
