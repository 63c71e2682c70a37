// The sign-in commands of the interface: password, sign-up, e-mail verification, password reset, e-mail code,
// second factor, single sign-on lookup and the browser sign-in, and the events of the browser hand-off.
#pragma once

#include <string_view>

#include "api/sign_in.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
}

namespace brunq::commands {

// Records a finished sign-in attempt: "sign_in_started" {method}, then for an error "sign_in_failed" {method,
// "reason": "error"}. Hands the result back unchanged.
const api::SignInResult& record_sign_in_attempt(core::AppState& state, std::string_view method,
                                                const api::SignInResult& result);

void register_sign_in_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
