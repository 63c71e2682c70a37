/*
 * Answers which accounts this computer holds, by gathering what the roster needs from the app
 * state and handing it to account_roster.
 */
#include "commands/roster_command.h"

#include <memory>
#include <string>
#include <utility>

#include "api/account_roster.h"
#include "api/accounts_file.h"
#include "api/parked_client.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "recorder/accessors.h"

namespace brunq::commands {

using namespace core;

void register_roster_commands(CommandRegistry& registry) {
  registry.add_async({.name = "accounts", .state = true}, [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
    std::shared_ptr<AppState> app = call.state;

    api::RosterSources sources;
    // Without a recorder, `recording` keeps its default value.
    if (app->recorder) sources.recording = co_await recorder::recording_active(*app->recorder);
    sources.client = app->api_client;
    sources.app_id = app->config.app_id;
    sources.accounts_file = api::accounts_file_path();
    // The link tasks run on the runtime; the command does not wait for them.
    Context* context = call.context;
    // The callback copies the client, the app id and the file path, because a link task can
    // outlive this command and `sources` is moved away below. The context is held as a plain
    // pointer, so it must outlive the callback.
    sources.spawn_link = [context, main = app->api_client, app_id = app->config.app_id,
                          file = sources.accounts_file](const std::string& user_id) {
      context->runtime().spawn(api::link_parked_session_task(main, app_id, user_id, file), "link parked session");
    };
    auto roster = co_await api::account_roster(std::move(sources));
    // A roster failure is sent in the same serialized form as other API errors.
    if (!roster) co_return std::unexpected(serialize_api_error(roster.error()));
    co_return ordered_json(std::move(*roster));
  });
}

}  // namespace brunq::commands
