#include "commands/update_commands.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "api/api_client.h"
#include "base/build_config.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "shell/shell_state.h"
#include "shell/updates.h"

namespace brunq::commands {

using namespace core;

namespace {

// What a pass of this program needs; none when the build has no feed.
std::optional<shell::UpdatePassSettings> pass_settings(const AppState& state, const Invocation& call) {
  if (!state.config.update_feed) return std::nullopt;
  shell::UpdatePassSettings s;
  s.feed_url = *state.config.update_feed;
  s.public_key = shell::release_key();
  s.running_version = std::string(base::build::kVersion);
  const char* appimage = std::getenv("APPIMAGE");
  s.platform = shell::update_platform_key(appimage && *appimage);
  s.http = api::default_http_options();
  std::weak_ptr<host::EventSink> events;
  if (call.context) events = call.context->events();
  s.emit_ready = [events](const nlohmann::json& payload) {
    if (auto sink = events.lock()) sink->emit(shell::kUpdateReadyEvent, payload);
  };
  return s;
}

}  // namespace

void register_update_commands(CommandRegistry& registry) {
  registry.add_async({.name = "check_for_updates", .state = true},
                     [](Invocation call) -> boost::asio::awaitable<CommandResult> {
                       auto state = arg_state(call);
                       if (!state) co_return std::unexpected(ordered_json(state.error()));
                       std::shared_ptr<AppState> app = *state;
                       auto settings = pass_settings(*app, call);
                       co_return co_await shell::check_for_updates(app->shell->updates, std::move(settings));
                     });
  registry.add_async({.name = "pending_update", .state = true},
                     [](Invocation call) -> boost::asio::awaitable<CommandResult> {
                       auto state = arg_state(call);
                       if (!state) co_return std::unexpected(ordered_json(state.error()));
                       std::shared_ptr<AppState> app = *state;
                       co_return ordered_json(co_await shell::pending_update(app->shell->updates));
                     });
  registry.add_event({.name = std::string(shell::kUpdateReadyEvent), .payload = "update_version"});
}

}  // namespace brunq::commands
