/*
 * Builds the settings of an update pass from the app state and hands them to the shell's update
 * code, once for a check by hand and anew on request for the periodic task. Both work on the same
 * `shell->updates` state, which the pending and install commands use too. Installing doesn't need
 * a feed: it brings its own dependencies, among them a question to the recorder whether a
 * recording is running.
 */
#include "commands/update_commands.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "api/api_client.h"
#include "base/build_config.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/event_sink.h"
#include "host/update_install.h"
#include "recorder/accessors.h"
#include "recorder/recorder.h"
#include "shell/log_targets.h"
#include "shell/shell_state.h"
#include "shell/updates.h"

namespace brunq::commands {

using namespace core;
namespace asio = boost::asio;

namespace {

// The weak pointer is taken by value, so the coroutine's frame has its own copy. Once locked, the
// recorder stays alive across the await; a recorder that is already gone counts as not busy.
asio::awaitable<bool> recorder_busy(std::weak_ptr<recorder::Recorder> weak) {
  auto recorder = weak.lock();
  if (!recorder) co_return false;
  co_return co_await recorder::recording_active(*recorder);
}

}  // namespace

std::optional<shell::UpdatePassSettings> update_pass_settings(const AppState& state, Context* context) {
  if (!state.config.update_feed) return std::nullopt;
  shell::UpdatePassSettings s;
  s.feed_url = *state.config.update_feed;
  s.public_key = shell::release_key();
  s.running_version = std::string(base::build::kVersion);
  s.platform = shell::update_platform_key(host::running_appimage().has_value());
  s.http = api::default_http_options();
  std::weak_ptr<host::EventSink> events;
  // Without a context the clock is left as the struct has it and `events` stays empty, so
  // emit_ready finds no sink and does nothing.
  if (context) {
    events = context->events();
    s.clock = &context->runtime().clock();
  }
  // Holds the sink weakly: settings that outlive it don't keep it alive, and an update found after
  // it is gone is simply not announced.
  s.emit_ready = [events](const nlohmann::json& payload) {
    if (auto sink = events.lock()) sink->emit(shell::kUpdateReadyEvent, payload);
  };
  return s;
}

asio::awaitable<void> updates_task(Context& context) {
  // A shared pointer of its own keeps the state alive for as long as this coroutine runs.
  std::shared_ptr<AppState> state = context.state();
  if (!state->config.update_feed) co_return;
  if (shell::release_key().empty()) {
    base::log::info(shell::log_targets::updates, "updates: this build has no release key; no update is looked for");
    co_return;
  }
  base::TaskClock& clock = context.runtime().clock();
  // A function rather than a value, so each call builds fresh settings. The dereference inside
  // relies on the feed check above, since a missing feed is the one case in which
  // update_pass_settings returns none.
  std::function<shell::UpdatePassSettings()> settings = [state, &context] {
    return *update_pass_settings(*state, &context);
  };
  shell::UpdateSleep sleep = [&clock](std::chrono::seconds d) { return clock.sleep(d); };
  co_await shell::update_task(state->shell->updates, std::move(settings), std::move(sleep));
}

void register_update_commands(CommandRegistry& registry) {
  registry.add_async({.name = "check_for_updates", .state = true},
                     [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
                       std::shared_ptr<AppState> app = call.state;
                       // The optional is passed on as it is: a build without a feed is answered by
                       // check_for_updates, not here.
                       auto settings = update_pass_settings(*app, call.context);
                       co_return co_await shell::check_for_updates(app->shell->updates, std::move(settings));
                     });
  registry.add_async({.name = "pending_update", .state = true},
                     [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
                       std::shared_ptr<AppState> app = call.state;
                       co_return ordered_json(co_await shell::pending_update(app->shell->updates));
                     });
  registry.add_async({.name = "install_update", .state = true},
                     [](CommandCall call) -> boost::asio::awaitable<CommandResult> {
                       std::shared_ptr<AppState> app = call.state;
                       shell::InstallDeps deps;
                       std::weak_ptr<recorder::Recorder> recorder = app->recorder;
                       // The recorder is asked when install_update calls this, not when the
                       // command starts, so a recording begun in between is seen.
                       deps.recording_active = [recorder] { return recorder_busy(recorder); };
                       deps.installer = app->shell->installer;
                       deps.restarter = app->shell->restarter;
                       deps.public_key = shell::release_key();
                       deps.running_version = std::string(base::build::kVersion);
                       auto installed = co_await shell::install_update(app->shell->updates, std::move(deps));
                       if (!installed) co_return std::unexpected(ordered_json(installed.error()));
                       co_return ordered_json(nullptr);
                     });
  registry.add_event({.name = std::string(shell::kUpdateReadyEvent), .payload = "update_version"});
}

}  // namespace brunq::commands
