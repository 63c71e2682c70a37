#include "app/setup.h"

#include <algorithm>

#include "app/app_state.h"
#include "app/backend.h"
#include "base/log.h"

namespace brunq::app {

void run_setup(Backend& backend) {
  host::Host& host = backend.host();
  const AppConfig& config = backend.state()->config;

  // The modules' steps come here, in this order, as they land: open the local library; apply the saved
  // language; build the tray; apply the start-at-login default; start the update task; spawn the calls,
  // calendar, takes, unfinished and uploads tasks; set up analytics.

  // The deep-link scheme follows the executable wherever it is now.
  if (auto r = host.register_url_scheme(config.app_id); !r)
    base::log::warn("brunq_desktop_lib", "couldn't register {}://: {}", config.app_id, r.error().message);
  backend.install_deep_link_handler();

  // Started at login: run from the tray.
  const auto& args = backend.args();
  if (std::find(args.begin(), args.end(), "--background") != args.end()) {
    if (auto main = host.window("main")) (void)main->hide();
  }
}

}  // namespace brunq::app
