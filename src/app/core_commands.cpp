#include "app/core_commands.h"

#include "api/accounts_file.h"
#include "app/app_state.h"
#include "base/build_config.h"
#include "base/platform.h"

namespace brunq::app {

json app_info(const AppState& state) {
  const AppConfig& c = state.config;
  json config = {
      {"environment", environment_name(c.environment)},
      {"api_base_url", c.api_base_url},
      {"web_app_url", c.web_app_url},
      {"app_id", c.app_id},
      {"update_feed", c.update_feed ? json(*c.update_feed) : json(nullptr)},
  };
  return json{{"version", base::build::kVersion}, {"os", base::platform::os()}, {"config", std::move(config)}};
}

void register_core_commands(CommandRegistry& registry) {
  registry.add_sync("app_info", [](Invocation& call) -> CommandResult { return app_info(*call.state); });

  // The account being added, from "accounts.json": null, or {email, return_email}.
  registry.add_sync("adding_account", [](Invocation&) -> CommandResult { return api::adding_account(); });

  // Forgets the browser sign-in in progress. A poisoned slot is left alone; the answer is null either way.
  registry.add_sync("cancel_browser_sign_in", [](Invocation& call) -> CommandResult {
    if (auto slot = call.state->pending_sign_in.lock()) slot->get().reset();
    return json(nullptr);
  });
}

}  // namespace brunq::app
