/*
 * Joins the command modules to the registry and gives the background tasks their analytics upload.
 * Registration is one fixed pass over the modules that ends with a check of the result against the
 * list of commands marked as not built. The upload is a coroutine stored under a task name, and
 * start-up later spawns it by that name. It works on the shared application state, but with an
 * HTTP client of its own.
 */
#include "app/registrations.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "analytics/flush.h"
#include "api/http_client.h"
#include "app/background_tasks.h"
#include "app/backend.h"
#include "app/error_reporting.h"
#include "core/app_state.h"

#include "awareness/call_detection_task.h"
#include "base/log.h"
#include "commands/account_commands.h"
#include "content/annotations.h"
#include "content/ask.h"
#include "commands/analytics_commands.h"
#include "commands/app_commands.h"
#include "commands/discard_recording.h"
#include "commands/impersonation_commands.h"
#include "commands/in_person.h"
#include "commands/language_commands.h"
#include "commands/microphone_commands.h"
#include "commands/panel_commands.h"
#include "commands/passthrough.h"
#include "commands/preferences_commands.h"
#include "commands/prompt_commands.h"
#include "commands/recording_status.h"
#include "commands/recording_switches.h"
#include "commands/sign_in_commands.h"
#include "commands/start_meeting.h"
#include "commands/stop_meeting.h"
#include "commands/roster_command.h"
#include "commands/service_files.h"
#include "commands/update_commands.h"
#include "content/audio_takes.h"
#include "content/notebook.h"
#include "core/command_registry.h"
#include "core/log_targets.h"
#include "shell/tray.h"

namespace brunq::app {

namespace {

// A registered command must not also be listed as not built: the list would hide nothing, but the two
// sides of the bridge would disagree about it.
void check_registrations(const core::CommandRegistry& registry) {
  // A clash is only logged, one error line for each command concerned; start-up goes on and the
  // command stays registered.
  for (const core::Command* c : registry.commands())
    if (core::is_command_not_built(c->decl.name))
      base::log::error(core::log_targets::dispatch, "dispatch: {} is registered but listed as not built", c->decl.name);
}

// The analytics upload on a client of its own; nothing runs without a project key.
boost::asio::awaitable<void> analytics_flush(Backend& backend) {
  // The coroutine keeps its own reference to the state, because the upload works on the analytics
  // part of it across suspensions. The back end comes in by reference and must still exist when
  // the task first runs.
  std::shared_ptr<core::AppState> state = backend.state();
  // start_analytics makes the same test before it spawns the task. It is repeated here because the
  // key is dereferenced below, and a task without one ends before any client is made.
  if (!state->analytics.project_key) co_return;
  // The client, key and URL are locals of this coroutine, so they stay alive until the awaited
  // upload task has finished.
  api::HttpClient http(analytics::batch_http_options());
  std::string key = *state->analytics.project_key;
  std::string url = analytics::batch_url(state->config.analytics_host);
  co_await analytics::analytics_flush_task(state->analytics, http, key, url, backend.runtime().clock());
}

}  // namespace

// Stores the coroutine without starting it; start_analytics spawns it under the same name constant
// once the analytics files are loaded.
void provide_background_tasks(BackgroundTasks& tasks) { tasks.provide(kAnalyticsFlushTask, analytics_flush); }

// A new command module needs its call in this list, and a command that becomes real must also
// leave the not-built list, or the check at the end logs an error.
void register_all_commands(core::CommandRegistry& registry) {
  commands::register_app_commands(registry);
  commands::register_analytics_commands(registry);
  commands::register_impersonation_commands(registry);
  commands::register_preferences_commands(registry);
  commands::register_language_commands(registry);
  commands::register_microphone_commands(registry);
  commands::register_panel_commands(registry);
  commands::register_sign_in_commands(registry);
  commands::register_roster_commands(registry);
  commands::register_account_commands(registry);
  commands::register_update_commands(registry);
  commands::register_passthrough_commands(registry);
  commands::register_service_file_commands(registry);
  content::register_ask_commands(registry);
  content::register_annotation_commands(registry);
  commands::register_prompt_commands(registry);
  register_error_report_commands(registry);
  awareness::register_calls_commands(registry);
  content::register_take_commands(registry);
  commands::register_start_meeting_commands(registry);
  commands::register_recording_status_commands(registry);
  commands::register_recording_switch_commands(registry);
  content::register_notebook_commands(registry);
  commands::register_stop_meeting_commands(registry);
  commands::register_discard_recording_commands(registry);
  commands::register_in_person_commands(registry);
  shell::declare_shell_events(registry);
  // Must stay last: it looks at what the registry holds at this moment, so a command registered
  // after it would go unchecked.
  check_registrations(registry);
}

}  // namespace brunq::app
