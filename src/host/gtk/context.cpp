/*
 * Gathers the configuration, assets and grant into one HostContext, which borrows the
 * configuration without owning it.
 */
#include "host/gtk/context.h"

namespace brunq::host::gtk {

HostContext generated_context() {
  HostContext context;
  context.config = &host_config();
  context.assets = embedded_assets();
  context.permissions = Permissions::standard();
  return context;
}

}  // namespace brunq::host::gtk
