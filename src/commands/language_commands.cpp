#include "commands/language_commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "api/api_client.h"
#include "api/locks.h"
#include "base/log.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "host/host.h"
#include "shell/tray.h"
#include "store/language.h"
#include "store/log_targets.h"
#include "store/store.h"

namespace brunq::commands {

namespace {

using namespace core;

// Drops a hidden prompt window so it is made again, in the new language, when next needed. Window calls
// belong to the main thread: this is posted there and never waited for.
void drop_hidden_prompt(host::Host* host) {
  if (!host) return;
  host->post([host] {
    auto window = host->window("prompt");
    if (!window) return;
    auto visible = window->is_visible();
    if (visible && !*visible) (void)window->close();
  });
}

json not_a_tag(std::string_view tag) { return "not a language tag: " + std::string(tag); }

CommandResult language_state(CommandCall&) {
  std::optional<std::string> remembered;
  {
    std::lock_guard lock(api::accounts_file_lock());
    remembered = store::load_saved_language().remembered;
  }
  ordered_json answer = ordered_json::object();
  answer["remembered"] = remembered ? ordered_json(*remembered) : ordered_json(nullptr);
  answer["device"] = store::device_languages();
  return answer;
}

struct ChoiceArgs {
  std::optional<std::string> choice;
  static constexpr auto fields = std::tuple{field("choice", &ChoiceArgs::choice)};
};
struct LocaleArgs {
  std::string locale;
  static constexpr auto fields = std::tuple{field("locale", &LocaleArgs::locale)};
};

CommandResult remember_language(CommandCall& call, ChoiceArgs args) {
  const std::optional<std::string>& choice = args.choice;
  if (choice && !store::is_valid_locale(*choice)) return std::unexpected(not_a_tag(*choice));
  {
    std::lock_guard lock(api::accounts_file_lock());
    store::SavedLanguage saved = store::load_saved_language();
    const bool changed = saved.remembered != choice;
    saved.remembered = choice;
    if (auto r = store::save_saved_language(saved); !r) return std::unexpected(json(r.error()));
    if (!changed) return nullptr;
  }
  // Every open page decides from the new choice whether it shows another language now, and reloads if so.
  if (call.context) {
    if (const auto& events = call.context->events())
      events->emit(kLanguageEvent, choice ? ordered_json(*choice) : ordered_json(nullptr));
  }
  return nullptr;
}

CommandResult set_shown_language_now(CommandCall& call, const std::string& locale) {
  if (!store::is_valid_locale(locale)) return std::unexpected(not_a_tag(locale));
  AppState& st = *call.state;

  apply_shown_language(st, locale);
  // The tray labels follow the client locale.
  shell::refresh_tray(*call.context);

  std::lock_guard lock(api::accounts_file_lock());
  store::SavedLanguage saved = store::load_saved_language();
  if (saved.shown == locale) return nullptr;
  // The cached pages stay: a read that reaches the service replaces a page in the new language, and one that
  // does not is better served from a copy in the old language than not at all.
  saved.shown = locale;
  if (auto r = store::save_saved_language(saved); !r) base::log::warn(store::log_targets::language, "{}", r.error());
  drop_hidden_prompt(call.host);
  return nullptr;
}

}  // namespace

void set_shown_locale(core::AppState& state, const std::string& locale) {
  if (auto g = state.analytics.language.lock()) **g = locale;
}

void apply_shown_language(core::AppState& state, const std::string& locale) {
  if (state.api_client) state.api_client->set_client_locale(locale);
  set_shown_locale(state, locale);
}

void register_language_commands(core::CommandRegistry& registry) {
  registry.add_sync({.name = "language_state"}, &language_state);
  registry.add_sync<ChoiceArgs>({.name = "remember_language"}, &remember_language);
  registry.add_event({.name = std::string(kLanguageEvent), .payload = "language_choice"});
  registry.add_async<LocaleArgs>({.name = "set_shown_language", .state = true},
                                 [](CommandCall call, LocaleArgs args) -> boost::asio::awaitable<CommandResult> {
                                   co_return set_shown_language_now(call, args.locale);
                                 });
}

}  // namespace brunq::commands
