/*
 * Picks the native back ends a run works with and describes the desktop session in the log. A test
 * build can put scripted fakes in place of the Linux platform, which is the answer in every other
 * build.
 */
#include "app/native_platform.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/log_targets.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "base/desktop_session.h"
#include "native/fake/fake_platform.h"
#include "native/linux/linux_platform.h"

namespace brunq::app {

native::Platform make_native_platform() {
#ifdef BRUNQ_TEST_BUILD
  // With the setting absent, control falls through to the Linux platform, just as when
  // BRUNQ_TEST_BUILD is not defined.
  if (auto v = base::test_setting("BRUNQ_TEST_NATIVE")) {
    if (*v != "fake") {
      base::log::warn(log_targets::native, "native: unknown BRUNQ_TEST_NATIVE value, scripted fakes");
    }
    return native::fake::FakePlatform().platform();
  }
#endif
  return native::linux_platform();
}

void log_desktop_session(const native::Platform& platform) {
  const base::DesktopSession& session = base::desktop_session();
  std::vector<std::pair<std::string, std::string>> facilities;
  // The screen capture back end may be missing, so it is tested before its method is asked for;
  // the log line then says "none".
  facilities.emplace_back("screenshots",
                          platform.screen_capture ? std::string(platform.screen_capture->method()) : "none");
  facilities.emplace_back("window titles", session.x_display() ? "the X11 window list" : "none");
  base::log::info(log_targets::native, "{}", base::describe_desktop_session(session, facilities));
}

}  // namespace brunq::app
