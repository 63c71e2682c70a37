#include "app/native_platform.h"

#include <cstdlib>
#include <string_view>

#include "app/log_targets.h"
#include "base/log.h"
#include "native/fake/fake_platform.h"
#include "native/linux/linux_platform.h"

namespace brunq::app {

native::Platform make_native_platform() {
#ifdef BRUNQ_TEST_BUILD
  if (const char* v = std::getenv("BRUNQ_TEST_NATIVE"); v && *v) {
    if (std::string_view(v) != "fake") {
      base::log::warn(log_targets::native, "native: unknown BRUNQ_TEST_NATIVE value, scripted fakes");
    }
    return native::fake::FakePlatform().platform();
  }
#endif
  return native::linux_platform();
}

}  // namespace brunq::app
