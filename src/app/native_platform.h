// The native facilities of this run, made once at start-up.
#pragma once

#include "native/platform.h"

namespace brunq::app {

// The Linux back ends built so far. Test builds also read BRUNQ_TEST_NATIVE once here: "fake" gives the
// scripted stand-ins of native/fake (an unknown value too, with a warning), so a test run never opens the
// computer's own devices by a typo.
native::Platform make_native_platform();

// The desktop session with what each facility of `platform` uses there, as one log line at start-up.
void log_desktop_session(const native::Platform& platform);

}  // namespace brunq::app
