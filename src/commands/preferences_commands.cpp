/*
 * Serves the preferences to the pages and takes changes to them. A read answers at once from the
 * cache, while a change is parsed, handed to the store together with a set of effects, and
 * answered with what the store returns. The effects are callbacks, so the store can announce a
 * change without knowing the host or the panel.
 */
#include "commands/preferences_commands.h"

#include "core/app_state.h"
#include "core/command_registry.h"
#include "host/host.h"
#include "shell/panel_window.h"
#include "store/preferences_cache.h"

namespace brunq::commands {

using namespace core;

namespace {

std::optional<std::string> user_of(const CommandCall& call) {
  // A call without state gives the same empty answer as one with no active user.
  return call.state ? active_user_id(*call.state) : std::nullopt;
}

// `change` is read by its own parser (an object or its array form), so it is declared as any value.
struct ChangeArgs {
  ValueArg change;
  static constexpr auto fields = std::tuple{field("change", &ChangeArgs::change)};
};

}  // namespace

store::PreferencesEffects preferences_effects(host::Host* host, core::Context* context) {
  store::PreferencesEffects effects;
  // Each effect stays unset when its pointer is null. The callbacks hold the raw pointers, so the
  // host and the context must outlive the returned effects.
  if (host) effects.emit = [host](std::string_view event, const json& payload) { host->emit(event, payload); };
  if (context)
    effects.apply_panel = [context](const store::Preferences& before, const store::Preferences& after) {
      shell::apply_panel_preferences(*context, before, after);
    };
  return effects;
}

void register_preferences_commands(CommandRegistry& registry) {
  registry.add_sync({.name = "preferences"}, [](CommandCall& call) -> CommandResult {
    return store::preferences_payload(store::current_preferences(), user_of(call));
  });
  registry.add_async<ChangeArgs>({.name = "set_preferences"},
                     [](CommandCall call, ChangeArgs args) -> boost::asio::awaitable<CommandResult> {
                       // Failures found before the store is reached go through here, so they name
                       // the command and the `change` key alike.
                       auto invalid = [&](std::string_view why) {
                         return CommandResult(std::unexpect, invalid_argument_text(call.command, "change", why));
                       };
                       // Any value is read, but the key itself must be there (null goes to the parser).
                       if (!call.args.is_object() || !call.args.contains("change"))
                         co_return invalid("the required key is missing");
                       auto change = store::parse_change(args.change.value);
                       if (!change) co_return invalid(change.error());
                       auto answer = store::set_preferences(*change, user_of(call),
                                                            preferences_effects(call.host, call.context));
                       // The store's own error text is passed on as it is, without the wording of
                       // an invalid argument.
                       if (!answer) co_return CommandResult(std::unexpect, answer.error());
                       co_return *answer;
                     });
  registry.add_event({.name = std::string(store::kPreferencesEvent), .payload = "preferences"});
}

}  // namespace brunq::commands
