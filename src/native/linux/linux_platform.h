// The Linux back ends of the platform facilities built so far; the members without one stay empty.
#pragma once

#include "native/platform.h"

namespace brunq::native {

Platform linux_platform();

}  // namespace brunq::native
