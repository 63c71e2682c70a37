#include "commands/app_commands.h"

#include <string>
#include <tuple>

#include "api/accounts_file.h"
#include "base/build_config.h"
#include "base/platform.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/host.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "store/preferences_cache.h"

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
      {"dictation_origin", c.dictation_origin.empty() ? ordered_json(nullptr) : ordered_json(c.dictation_origin)},
  };
  return ordered_json{{"version", base::build::kVersion}, {"os", base::platform::os()}, {"config", std::move(config)}};
}

std::string web_address(std::string_view web_app_url, std::string_view path) {
  std::string address(web_app_url);
  if (!path.starts_with('/')) address += '/';
  address += path;
  return address;
}

namespace {

struct OpenWebArgs {
  std::string path;
  static constexpr auto fields = std::tuple{field("path", &OpenWebArgs::path)};
};
struct EnabledArgs {
  bool enabled = false;
  static constexpr auto fields = std::tuple{field("enabled", &EnabledArgs::enabled)};
};

// Where the panel's shortcut keys work here, and the command line of each action for the desktop's own keyboard
// settings; where the desktop holds the keys, the ones it said it holds, on its triggers.
ordered_json shortcuts_info(const host::Host* desktop) {
  ordered_json commands = ordered_json::array();
  for (const auto& entry : shell::kShortcutTable)
    commands.push_back({{"action", entry.name}, {"command", shell::action_command(entry.name)}});
  ordered_json info = {
      {"keys", host::shortcut_keys_name(desktop ? desktop->shortcut_keys() : host::ShortcutKeys::none)},
      {"commands", std::move(commands)}};
  if (desktop) {
    if (auto held = desktop->held_shortcuts(); !held.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& h : held)
        list.push_back({{"accelerator", h.accelerator}, {"trigger", h.trigger.empty() ? ordered_json(nullptr)
                                                                                        : ordered_json(h.trigger)}});
      info["held"] = std::move(list);
    }
  }
  return info;
}

// Opens a page of the web application in the system's browser.
CommandResult open_web(CommandCall& call, OpenWebArgs args) {
  if (!call.host) return CommandResult(std::unexpect, ordered_json("no opener"));
  auto opened = call.host->open_url(web_address(call.state->config.web_app_url, args.path));
  if (!opened) return CommandResult(std::unexpect, ordered_json(opened.error().message));
  return ordered_json(nullptr);
}

// Once the user has chosen, the one-time default of start-up no longer applies: the flag is set (and the file
// written) only when it was not yet.
CommandResult set_login_item(CommandCall& call, EnabledArgs args) {
  if (!call.host) return CommandResult(std::unexpect, ordered_json("no start-at-login facility"));
  if (auto r = call.host->set_autostart(args.enabled); !r)
    return CommandResult(std::unexpect, ordered_json(r.error().message));
  std::lock_guard lock(store::preferences_load_lock());
  store::SavedPreferences saved = store::load_preferences();
  if (!saved.login_item_default_applied) {
    saved.login_item_default_applied = true;
    (void)store::save_preferences(saved);
  }
  auto now = call.host->autostart_enabled();
  return ordered_json(now ? *now : args.enabled);
}

}  // namespace

void register_app_commands(CommandRegistry& registry) {
  // With "tray_host": whether the desktop shows tray icons, and "window_placement": whether the panel goes to the
  // corner chosen (the desktop may place floating windows by its own rules).
  registry.add_sync({.name = "app_info", .state = true}, [](CommandCall& call) -> CommandResult {
    ordered_json info = app_info(*call.state);
    info["tray_host"] = !call.host || call.host->tray_host_present();
    info["shortcuts"] = shortcuts_info(call.host);
    info["window_placement"] = !call.host || call.host->windows_placeable();
    return info;
  });

  // The tray's quit, from the main window's user menu: a running meeting is stopped first.
  registry.add_sync({.name = "quit_app"}, [](CommandCall& call) -> CommandResult {
    if (!call.context) return CommandResult(std::unexpect, ordered_json("nothing to quit"));
    call.context->runtime().spawn(shell::quit_task(*call.context), "quit");
    return ordered_json(nullptr);
  });

  registry.add_sync<OpenWebArgs>({.name = "open_web", .state = true}, open_web);

  registry.add_sync({.name = "login_item_enabled"}, [](CommandCall& call) -> CommandResult {
    if (!call.host) return ordered_json(false);
    auto on = call.host->autostart_enabled();
    return ordered_json(on && *on);
  });

  registry.add_sync<EnabledArgs>({.name = "set_login_item"}, set_login_item);

  // The account being added, from "accounts.json": null, or {email, return_email}.
  registry.add_sync({.name = "adding_account"}, [](CommandCall&) -> CommandResult { return api::adding_account(); });

  // What this start tells the user once (core/start_notices.h); dismissed, it is not shown again.
  registry.add_sync({.name = "start_notices", .state = true}, [](CommandCall& call) -> CommandResult {
    return call.state->start_notices.to_json();
  });
  registry.add_sync({.name = "dismiss_start_notices", .state = true}, [](CommandCall& call) -> CommandResult {
    call.state->start_notices.dismiss();
    return ordered_json(nullptr);
  });
  registry.add_event({.name = kStartNoticesEvent, .payload = "start_notices"});

  // Forgets the browser sign-in in progress. A poisoned slot is left alone; the answer is null either way.
  registry.add_sync({.name = "cancel_browser_sign_in", .state = true}, [](CommandCall& call) -> CommandResult {
    if (auto slot = call.state->sign_in.pending.lock()) slot->get().reset();
    return json(nullptr);
  });
}

}  // namespace brunq::commands
