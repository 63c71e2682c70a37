#include "app/native_platform.h"

#include <cstdlib>
#include <string_view>

#include "app/log_targets.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "native/fake/fake_platform.h"
#include "native/linux/linux_platform.h"

namespace brunq::app {

native::Platform make_native_platform() {
#ifdef BRUNQ_TEST_BUILD
  if (auto v = base::test_setting("BRUNQ_TEST_NATIVE")) {
    if (*v != "fake") {
      base::log::warn(log_targets::native, "native: unknown BRUNQ_TEST_NATIVE value, scripted fakes");
    }
    return native::fake::FakePlatform().platform();
  }
#endif
  return native::linux_platform();
}

}  // namespace brunq::app
