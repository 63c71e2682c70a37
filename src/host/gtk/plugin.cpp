/*
 * Walks the registered plugins one after another, lending each the same context; after a failure
 * the plugins already initialised are left as they are, with no rollback.
 */
#include "host/gtk/plugin.h"

#include "base/log.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> out;
  for (auto& p : plugins_) out.emplace_back(p->name());
  return out;
}

HostResult<void> PluginRegistry::initialize_all(PluginContext& context) {
  for (auto& p : plugins_) {
    auto r = p->initialize(context);
    if (!r) return std::unexpected(HostError{"plugin " + std::string(p->name()) + ": " + r.error().message});
    base::log::debug(log_targets::host, "host: plugin {} initialised", p->name());
  }
  return {};
}

}  // namespace brunq::host::gtk
