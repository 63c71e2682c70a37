/*
 * Ends an impersonation session with a single authenticated POST, turning a failure into the
 * command's error value.
 */
#include "commands/impersonation_commands.h"

#include "api/api_client.h"
#include "core/app_state.h"

namespace brunq::commands {

using namespace core;

// The general passthrough refuses paths under "/auth"; this one path is sent on purpose.
constexpr const char* kEndPath = "/auth/impersonation/end";

boost::asio::awaitable<CommandResult> end_impersonation(CommandCall call) {
  auto client = call.state ? call.state->api_client : nullptr;
  // Without a state or a client nothing is sent, and the caller gets the same signed-out error
  // shape as for a failed request.
  if (!client) co_return std::unexpected(serialize_api_error(api::signed_out_error()));
  auto answer = co_await client->send_request(api::Method::Post, kEndPath, std::nullopt, api::AuthMode::Access);
  if (!answer) co_return std::unexpected(serialize_api_error(answer.error()));
  // The body of a successful answer is not looked at.
  co_return ordered_json(nullptr);
}

void register_impersonation_commands(CommandRegistry& registry) {
  registry.add_async({.name = "end_impersonation", .state = true}, &end_impersonation);
}

}  // namespace brunq::commands
