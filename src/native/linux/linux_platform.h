// The Linux back ends of the platform facilities built so far; the members without one stay empty. Screenshots
// go through the desktop portal in a Wayland session and read the X11 root window on an X server.
#pragma once

#include "native/platform.h"

namespace brunq::native {

Platform linux_platform();

}  // namespace brunq::native
