/*
 * Lets the prompt card's page read the card, answer it and fit its window. An answer runs in two
 * stages: answer_prompt settles it and returns the steps that follow, then carry_out performs them
 * through the host. Without awareness state, reading and fitting give null, but answering is an
 * error.
 */
#include "commands/prompt_commands.h"

#include "awareness/awareness_state.h"
#include "awareness/prompt_answer.h"
#include "awareness/prompt_window.h"
#include "commands/preferences_commands.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/host.h"
#include "shell/main_loop.h"
#include "shell/main_window.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"

namespace brunq::commands {

using namespace core;

namespace {

// The steps of an answer once the calls lock is released: windows and events, failures dropped.
void carry_out(const CommandCall& call, AppState& state, const awareness::AnswerSteps& steps) {
  host::Host* host = call.host;
  // The answer has already been taken by now, so a missing host only means that no window changes
  // and no event goes out.
  if (!host) return;
  if (steps.hide) awareness::hide_prompt_window(*host, *state.awareness);
  if (steps.show_main) shell::show_main_window(*host);
  if (steps.end_meeting) host->emit(awareness::kEndMeetingEvent, nullptr);
  // The start event goes out only when the steps hold a payload for it, and that payload is sent
  // unchanged.
  if (steps.start_payload) host->emit(awareness::kStartMeetingEvent, *steps.start_payload);
  if (steps.show_panel && state.shell) {
    // The pointer is copied out because the posted task may run after the command has ended, when
    // `call` is gone. The context itself must still exist then.
    Context* context = call.context;
    host->post([context] { (void)shell::show_panel_window(*context); });
  }
}

// The height is a double, so a page may send a fraction of a pixel.
struct HeightArgs {
  double height = 0;
  static constexpr auto fields = std::tuple{field("height", &HeightArgs::height)};
};

struct AnswerArgs {
  std::string answer;
  static constexpr auto fields = std::tuple{field("answer", &AnswerArgs::answer)};
};

}  // namespace

void register_prompt_commands(CommandRegistry& registry) {
  registry.add_sync({.name = "prompt_card", .state = true}, [](CommandCall& call) -> CommandResult {
    if (!call.state || !call.state->awareness) return ordered_json(nullptr);
    return awareness::current_prompt_card_json(*call.state->awareness);
  });
  registry.add_async<AnswerArgs>({.name = "prompt_answer", .state = true},
                     [](CommandCall call, AnswerArgs args) -> boost::asio::awaitable<CommandResult> {
                       auto state = call.state;
                       if (!state || !state->awareness)
                         co_return CommandResult(std::unexpect, std::string(awareness::kCallsLockText));
                       // No context is given to preferences_effects here, so a settings change
                       // made by the answer is emitted but its panel effect stays unset.
                       auto steps = awareness::answer_prompt(*state->awareness, state->analytics, args.answer,
                                                             active_user_id(*state), preferences_effects(call.host));
                       // A failed answer ends here, before any window is touched or any event
                       // sent.
                       if (!steps) co_return CommandResult(std::unexpect, steps.error());
                       carry_out(call, *state, *steps);
                       co_return ordered_json(nullptr);
                     });
  // The card's content is `height` logical pixels tall: the window follows, within its bounds.
  registry.add_async<HeightArgs>({.name = "fit_prompt", .state = true},
                                 [](CommandCall call, HeightArgs args) -> boost::asio::awaitable<CommandResult> {
                                   if (!call.host || !call.state || !call.state->awareness) co_return ordered_json(nullptr);
                                   host::Host& host = *call.host;
                                   // The window work is packed into a callable for the main loop.
                                   // It refers to the host but takes its own copies of the
                                   // awareness pointer and the height, so it does not reach back
                                   // into `call`.
                                   auto fit = [&host, awareness = call.state->awareness, h = args.height] {
                                     return awareness::fit_prompt_window(host, *awareness, h);
                                   };
                                   // The command waits for the main loop to run the fit, so its
                                   // answer tells whether the window could be changed.
                                   auto fitted = co_await shell::on_main_loop(host, std::move(fit));
                                   if (!fitted) co_return CommandResult(std::unexpect, ordered_json(fitted.error().message));
                                   co_return ordered_json(nullptr);
                                 });
  registry.add_event({.name = std::string(awareness::kPromptCardEvent), .payload = "prompt_card"});
}

}  // namespace brunq::commands
