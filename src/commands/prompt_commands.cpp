#include "commands/prompt_commands.h"

#include "awareness/awareness_state.h"
#include "awareness/prompt_answer.h"
#include "awareness/prompt_window.h"
#include "commands/preferences_commands.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/host.h"
#include "shell/main_window.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"

namespace brunq::commands {

using namespace core;

namespace {

// The steps of an answer once the calls lock is released: windows and events, failures dropped.
void carry_out(const Invocation& call, AppState& state, const awareness::AnswerSteps& steps) {
  host::Host* host = call.host;
  if (!host) return;
  if (steps.hide) awareness::hide_prompt_window(*host, *state.awareness);
  if (steps.show_main) shell::show_main_window(*host);
  if (steps.end_meeting) host->emit(awareness::kEndMeetingEvent, nullptr);
  if (steps.start_payload) host->emit(awareness::kStartMeetingEvent, *steps.start_payload);
  if (steps.show_panel && call.context && state.shell) {
    Context* context = call.context;
    host->post([context] { (void)shell::show_panel_window(*context); });
  }
}

}  // namespace

void register_prompt_commands(CommandRegistry& registry) {
  registry.add_sync({.name = "prompt_card", .state = true}, [](Invocation& call) -> CommandResult {
    if (!call.state || !call.state->awareness) return ordered_json(nullptr);
    return awareness::current_prompt_card_json(*call.state->awareness);
  });
  registry.add_async({.name = "prompt_answer", .args = {{"answer", ArgKind::text}}, .state = true},
                     [](Invocation call) -> boost::asio::awaitable<CommandResult> {
                       auto answer = arg_text(call, "answer");
                       if (!answer) co_return CommandResult(std::unexpect, answer.error());
                       auto state = call.state;
                       if (!state || !state->awareness)
                         co_return CommandResult(std::unexpect, std::string(awareness::kCallsLockText));
                       auto steps = awareness::answer_prompt(*state->awareness, state->analytics, *answer,
                                                             active_user_id(*state), preferences_effects(call.host));
                       if (!steps) co_return CommandResult(std::unexpect, steps.error());
                       carry_out(call, *state, *steps);
                       co_return ordered_json(nullptr);
                     });
  registry.add_event({.name = std::string(awareness::kPromptCardEvent), .payload = "prompt_card"});
}

}  // namespace brunq::commands
