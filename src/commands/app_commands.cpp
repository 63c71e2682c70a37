#include "commands/app_commands.h"

#include "api/accounts_file.h"
#include "base/build_config.h"
#include "base/platform.h"
#include "core/app_state.h"
#include "core/command_registry.h"

namespace brunq::commands {

using namespace core;

ordered_json app_info(const AppState& state) {
  const AppConfig& c = state.config;
  ordered_json config = {
      {"environment", environment_name(c.environment)},
      {"api_base_url", c.api_base_url},
      {"web_app_url", c.web_app_url},
      {"app_id", c.app_id},
      {"update_feed", c.update_feed ? ordered_json(*c.update_feed) : ordered_json(nullptr)},
  };
  return ordered_json{{"version", base::build::kVersion}, {"os", base::platform::os()}, {"config", std::move(config)}};
}

void register_app_commands(CommandRegistry& registry) {
  registry.add_sync({.name = "app_info", .state = true},
                    [](Invocation& call) -> CommandResult { return app_info(*call.state); });

  // The account being added, from "accounts.json": null, or {email, return_email}.
  registry.add_sync({.name = "adding_account"}, [](Invocation&) -> CommandResult { return api::adding_account(); });

  // Forgets the browser sign-in in progress. A poisoned slot is left alone; the answer is null either way.
  registry.add_sync({.name = "cancel_browser_sign_in", .state = true}, [](Invocation& call) -> CommandResult {
    if (auto slot = call.state->sign_in.pending.lock()) slot->get().reset();
    return json(nullptr);
  });
}

}  // namespace brunq::commands
