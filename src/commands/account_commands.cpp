/*
 * Registers the account and workspace commands and connects them to the api functions that do the
 * work. A handler builds a fresh set of account services from the app state and the context, which
 * may be null, and awaits one api call with it. That call reaches back into the app through the
 * callbacks in the set: recording state, tray, analytics, cached pages and takes. The outcome is
 * then turned into JSON or a serialized error.
 */
#include "commands/account_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "api/account_adding.h"
#include "api/account_state.h"
#include "api/account_switch.h"
#include "api/accounts_file.h"
#include "api/api_client.h"
#include "api/device_sessions.h"
#include "api/sign_out.h"
#include "api/workspaces.h"
#include "content/uploads.h"
#include "core/analytics_identify.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "shell/tray.h"
#include "store/store.h"

namespace brunq::commands {

namespace asio = boost::asio;
using namespace core;

namespace {

// The recorder is taken by value so that the coroutine's frame keeps it alive across the await.
// Having no recorder counts as not recording.
asio::awaitable<bool> recording_now(std::shared_ptr<recorder::Recorder> recorder) {
  if (!recorder) co_return false;
  co_return co_await recorder::recording_active(*recorder);
}

// The unsent takes of an account the user removed, unless it is the active user's or the one recording now.
asio::awaitable<void> remove_takes_of(std::weak_ptr<AppState> weak, std::string user_id) {
  // The locked pointer keeps the state alive across the awaits below. If the state is already
  // gone, nothing is removed.
  auto state = weak.lock();
  if (!state) co_return;
  auto library = state->local_store();
  // With nobody active the comparison is false, so the removal goes ahead.
  if (!library || active_user_id(*state) == user_id) co_return;
  std::optional<std::string> running_take;
  if (state->recorder) {
    // The recorder is asked for its owner separately from the active user. A match leaves the
    // account's takes alone altogether, not just the current one.
    if (co_await recorder::current_owner_user_id(*state->recorder) == user_id) co_return;
    running_take = co_await recorder::current_take_id(*state->recorder);
  }
  // running_take stays empty when there is no recorder.
  content::remove_unsent_takes(*library, user_id, running_take);
}

// Success here carries no value, so the command answers JSON null.
CommandResult answer(const std::expected<void, api::ApiError>& result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(nullptr);
}

// Taken by value so that the JSON can be moved out instead of copied.
CommandResult answer(api::ApiResult result) {
  if (!result) return std::unexpected(serialize_api_error(result.error()));
  return ordered_json(std::move(*result));
}

// The argument structs pair a JSON key with the member it fills. The keys are the callers'
// camelCase names, so renaming a member is harmless but changing a key breaks the callers.
struct UserArgs {
  std::string user_id;
  static constexpr auto fields = std::tuple{field("userId", &UserArgs::user_id)};
};
struct EmailArgs {
  std::optional<std::string> email;
  static constexpr auto fields = std::tuple{field("email", &EmailArgs::email)};
};
struct WorkspaceArgs {
  std::string organization_id;
  static constexpr auto fields = std::tuple{field("organizationId", &WorkspaceArgs::organization_id)};
};
struct SwitchAccountArgs {
  std::string user_id;
  std::optional<std::string> organization_id;
  static constexpr auto fields = std::tuple{field("userId", &SwitchAccountArgs::user_id),
                                            field("organizationId", &SwitchAccountArgs::organization_id)};
};

}  // namespace

// The event and the tray need a context, but the uploads wake-up does not: it is raised even when
// context is null, so waiting uploads still notice the new account.
void emit_account_changed(AppState& state, Context* context) {
  if (context) {
    if (const auto& events = context->events()) events->emit(kAccountChangedEvent, nullptr);
    shell::refresh_tray(*context);
  }
  state.uploads_wake.raise();
}

// The result holds a raw pointer to state->sign_in, so the caller must keep the state alive while
// using it; the handlers below do so through the call object in their coroutine frame. The context
// is captured as a raw pointer too and must outlive the callbacks.
api::AccountServices account_services(const std::shared_ptr<AppState>& state, Context* context) {
  api::AccountServices s;
  s.client = state->api_client;
  s.app_id = state->config.app_id;
  s.accounts_file = api::accounts_file_path();
  s.sign_in = &state->sign_in;
  // The effects hold the state weakly: a background task may outlive a command.
  std::weak_ptr<AppState> weak = state;
  // The recorder is captured as it is now, so a set of services built earlier does not see one
  // that is put into the state later.
  s.recording = [recorder = state->recorder] { return recording_now(recorder); };
  s.announce = [weak, context] {
    if (auto st = weak.lock()) emit_account_changed(*st, context);
  };
  s.refresh_tray = [context] {
    if (context) shell::refresh_tray(*context);
  };
  s.identify = [weak](const std::optional<std::string>& user, const std::optional<std::string>& organization,
                      const std::optional<std::string>& email) {
    if (auto st = weak.lock()) analytics_identify(*st, user, organization, email);
  };
  // The active user is looked up when this runs, not when the services are built. It therefore has
  // to run while the user whose pages should go is still the active one.
  s.clear_active_user_pages = [weak] {
    auto st = weak.lock();
    if (!st) return;
    auto library = st->local_store();
    auto user = active_user_id(*st);
    if (library && user) library->clear_cached_pages(*user);
  };
  // A plain lambda that calls a coroutine, not a coroutine itself: weak and user_id are copied
  // into the frame of remove_takes_of, so the task does not depend on this closure staying alive.
  s.remove_account_takes = [weak](std::string user_id) { return remove_takes_of(weak, std::move(user_id)); };
  if (context) {
    s.start_device_sessions = [context, client = state->api_client, app_id = state->config.app_id](bool switched) {
      // Spawned on the runtime rather than awaited, so the command does not wait for it. The
      // client and the app id are captured by value and need no state.
      context->runtime().spawn(api::device_sessions_task(client, app_id, switched), "device sessions");
    };
  }
  return s;
}

// The handlers capture nothing. What they need after a suspension, call and args, are by-value
// parameters that live in the coroutine frame.
void register_account_commands(CommandRegistry& registry) {
  registry.add_async({.name = "sign_out_all", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto services = account_services(call.state, call.context);
    co_await api::sign_out_all(services);
    co_return ordered_json(nullptr);
  });

  registry.add_async<UserArgs>({.name = "sign_out_account", .state = true},
                               [](CommandCall call, UserArgs args) -> asio::awaitable<CommandResult> {
                       auto services = account_services(call.state, call.context);
                       co_await api::sign_out_account(services, std::move(args.user_id));
                       co_return ordered_json(nullptr);
                     });

  registry.add_async<EmailArgs>({.name = "begin_adding_account", .state = true},
                                [](CommandCall call, EmailArgs args) -> asio::awaitable<CommandResult> {
                       auto services = account_services(call.state, call.context);
                       co_return answer(co_await api::begin_adding_account(services, std::move(args.email)));
                     });

  registry.add_async({.name = "cancel_adding_account", .state = true},
                     [](CommandCall call) -> asio::awaitable<CommandResult> {
                       auto services = account_services(call.state, call.context);
                       co_return answer(co_await api::cancel_adding_account(services));
                     });

  registry.add_async({.name = "account_state", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto services = account_services(call.state, call.context);
    co_return answer(co_await api::account_state(services));
  });

  registry.add_async({.name = "sign_out", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto services = account_services(call.state, call.context);
    // The flag goes back to the caller as a JSON boolean, unlike sign_out_all and
    // sign_out_account, which answer null.
    const bool resumed = co_await api::sign_out(services);
    co_return ordered_json(resumed);
  });

  registry.add_async({.name = "workspaces", .state = true}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto services = account_services(call.state, call.context);
    co_return answer(co_await api::workspaces(services));
  });

  registry.add_async<WorkspaceArgs>({.name = "switch_workspace", .state = true},
                                    [](CommandCall call, WorkspaceArgs args) -> asio::awaitable<CommandResult> {
                       auto services = account_services(call.state, call.context);
                       co_return answer(co_await api::switch_workspace(services, std::move(args.organization_id)));
                     });

  registry.add_async<SwitchAccountArgs>(
      {.name = "switch_account", .state = true},
      [](CommandCall call, SwitchAccountArgs args) -> asio::awaitable<CommandResult> {
        auto services = account_services(call.state, call.context);
        // An organization_id without a value is passed on as it is; no workspace is chosen at this
        // level.
        co_return answer(
            co_await api::switch_account(services, std::move(args.user_id), std::move(args.organization_id)));
      });

  // Declares the event that emit_account_changed sends. The payload "null" describes the nullptr
  // emitted there, so the two have to change together.
  registry.add_event({.name = std::string(kAccountChangedEvent), .payload = "null"});
}

}  // namespace brunq::commands
