// The host context: everything compiled into the executable that the host is built from.
#pragma once

#include "host/assets.h"
#include "host/host_config.h"
#include "host/permissions.h"

namespace brunq::host::gtk {

struct HostContext {
  const HostConfig* config = nullptr;
  AssetTable assets;
  Permissions permissions;
};

// Builds the context from the compiled-in configuration, the embedded assets and the windows' grant. Reads
// nothing from outside the executable.
HostContext generated_context();

}  // namespace brunq::host::gtk
