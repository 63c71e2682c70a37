/*
 * Starts logging before reading the configuration, logs the environment and the API base URL, and
 * returns exit status 0.
 */
#include "app/startup.h"

#include "app/config.h"
#include "base/log.h"

namespace brunq::app {

int run(int, char**) {
  base::log::init(base::log::options_from_env());
  AppConfig config = app_config();
  base::log::info("brunq_desktop_lib::app", "app: starting in {} against {}", environment_name(config.environment),
                  config.api_base_url);
  return 0;
}

}  // namespace brunq::app
