// The commands that tell and change which accounts are signed in and active: the account state, signing out,
// adding an account, switching accounts and workspaces.
#pragma once

#include <memory>
#include <string_view>

#include "api/account_services.h"

namespace brunq::core {
class AppState;
class CommandRegistry;
class Context;
}

namespace brunq::commands {

inline constexpr std::string_view kAccountChangedEvent = "brunq://account-changed";

// "brunq://account-changed" with null to every window, the tray rebuilt, the upload task woken once.
void emit_account_changed(core::AppState& state, core::Context* context);

// The account operations' view of this run: the main client, the accounts file, the recorder, the pages, the
// tray, the analytics identity and the page cache. `context` may be null (no events, tray or tasks then).
api::AccountServices account_services(const std::shared_ptr<core::AppState>& state, core::Context* context);

void register_account_commands(core::CommandRegistry& registry);

}  // namespace brunq::commands
