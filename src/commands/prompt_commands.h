// The prompt card's commands: `prompt_card` (the card shown now) and `prompt_answer` (the user's answer).
#pragma once

namespace brunq::core {
class CommandRegistry;
}

namespace brunq::commands {

void register_prompt_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
