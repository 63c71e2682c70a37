/*
 * Builds the tray's menu from a snapshot of the program's state and turns clicks into window
 * requests, page events or background tasks. A refresh gathers the snapshot on the runtime, where
 * it can wait for the sign-in and recording answers, then posts the menu change to the main loop.
 * Refreshes do nothing until create_tray has succeeded. Mute and pause go through the shell's
 * actions, while starting and ending a meeting are left to the pages, which receive an event.
 */
#include "shell/tray.h"

#include "api/api_client.h"
#include "base/log.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "shell/log_targets.h"
#include "shell/main_window.h"
#include "shell/panel_window.h"
#include "shell/shortcuts.h"

namespace brunq::shell {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The address is copied out while the guard is held and the guard ends with this function, so no
// lock is kept across the waits in current_tray_state.
std::optional<std::string> signed_in_email(core::AppState& state) {
  auto g = state.sign_in.email.lock();
  if (!g) return std::nullopt;
  return **g;
}

// Builds and sets the menu on the main thread; the old menu stays when that fails.
void set_menu(core::Context& context, const TrayMenuState& snapshot) {
  if (!tray_exists(context)) return;
  host::Menu menu = build_tray_menu(snapshot);
  if (auto r = context.host().set_tray_menu(kTrayId, menu); !r)
    base::log::warn(log_targets::shell, "tray: couldn't set the menu: {}", r.error().message);
}

asio::awaitable<void> tray_refresh_task(core::Context& context) {
  TrayMenuState snapshot = co_await current_tray_state(context);
  // The snapshot is moved into the job, which may run after this coroutine has ended.
  context.host().post([&context, snapshot = std::move(snapshot)] { set_menu(context, snapshot); });
}

asio::awaitable<void> show_panel_task(core::Context& context) {
  // Window requests run on the main thread.
  context.host().post([&context] {
    if (auto r = show_panel_window(context); !r)
      base::log::warn(log_targets::shell, "tray: couldn't show the panel: {}", r.error().message);
  });
  co_return;
}

asio::awaitable<void> toggle_task(core::Context& context, bool muted_switch) {
  ShellState* shell = shell_state(context);
  // The action is copied and checked before the recording is asked, so a program without it does
  // no waiting.
  auto apply = !shell ? nullptr : muted_switch ? shell->actions.apply_muted : shell->actions.apply_paused;
  if (!apply) {
    base::log::debug(log_targets::shell, "tray: {} is not part of this program", muted_switch ? "muting" : "pausing");
    co_return;
  }
  RecordingSwitches now = co_await recording_switches(context);
  // The new value is the opposite of the state just read, not of what the menu showed: with muted
  // false, apply_muted gets true even if the open menu was out of date.
  co_await apply(context, muted_switch ? !now.muted : !now.paused);
}

}  // namespace

host::HostResult<void> create_tray(core::Context& context) {
  host::Host& host = context.host();
  TrayMenuState start = tray_state_at_start(*context.state());
  // The flag is raised only after both requests succeed; on either failure the error is returned
  // and tray_exists stays false, which keeps later refreshes from touching the tray.
  if (auto r = host.set_tray_menu(kTrayId, build_tray_menu(start)); !r) return r;
  if (auto r = host.set_tray_tooltip(kTrayId, kTrayText); !r) return r;
  if (ShellState* shell = shell_state(context)) shell->tray_created.store(true);
  return {};
}

bool tray_exists(core::Context& context) {
  ShellState* shell = shell_state(context);
  return shell && shell->tray_created.load();
}

asio::awaitable<TrayMenuState> current_tray_state(core::Context& context) {
  core::AppState& state = *context.state();
  TrayMenuState s = tray_state_at_start(state);
  // Without an API client the sign-in value from tray_state_at_start stands. The later reads
  // follow this wait, so the snapshot's parts can come from slightly different moments.
  if (state.api_client) s.signed_in = co_await state.api_client->is_signed_in();
  s.email = signed_in_email(state);
  RecordingSwitches switches = co_await recording_switches(context);
  s.recording = switches.recording;
  s.paused = switches.paused;
  s.muted = switches.muted;
  co_return s;
}

void refresh_tray(core::Context& context) {
  if (!tray_exists(context)) return;
  context.runtime().spawn(tray_refresh_task(context), "tray refresh");
}

void on_tray_icon_event(core::Context& context, const host::TrayEvent& event) {
  // A click reports the button going down and coming up; acting on the release alone opens the
  // window once per click.
  if (event.kind == host::TrayEventKind::click && event.button == host::MouseButton::left &&
      event.state == host::ButtonState::up)
    show_main_window(context.host());
}

void on_tray_menu_event(core::Context& context, std::string_view id) {
  host::Host& host = context.host();
  // The window is requested before the event is emitted, so the user sees the page that reacts. An
  // id that matches no branch below does nothing.
  auto show_and_emit = [&](std::string_view event, const json& payload) {
    show_main_window(host);
    host.emit(event, payload);
  };
  if (id == "open") {
    show_main_window(host);
  } else if (id == "record") {
    show_and_emit(kStartMeetingEvent, nullptr);
  } else if (id == "end") {
    show_and_emit(kEndMeetingEvent, nullptr);
  } else if (id == "workspace") {
    show_main_window(host);
    // Addressed to the main window alone, unlike the events sent through show_and_emit.
    host.emit_to("main", kOpenPathEvent, "/recording");
  } else if (id == "settings") {
    show_and_emit(kOpenPathEvent, "/settings");
  } else if (id == "updates") {
    show_and_emit(kOpenPathEvent, "/settings/help?check=1");
  } else if (id == "panel") {
    context.runtime().spawn(show_panel_task(context), "tray panel");
  } else if (id == "mute") {
    context.runtime().spawn(toggle_task(context, true), "tray mute");
  } else if (id == "pause") {
    context.runtime().spawn(toggle_task(context, false), "tray listening");
  } else if (id == "quit") {
    // Spawned because quit_task may wait for a running meeting to stop, and the main loop must
    // keep serving posted work meanwhile.
    context.runtime().spawn(quit_task(context), "quit");
  }
}

// Covers the events that shortcuts.cpp sends to the panel as well as the tray's own, so a new
// shell event needs an entry here too.
void declare_shell_events(core::CommandRegistry& registry) {
  registry.add_event({.name = std::string(kStartMeetingEvent), .payload = "start_meeting"});
  registry.add_event({.name = std::string(kEndMeetingEvent), .payload = "null"});
  registry.add_event({.name = std::string(kOpenPathEvent), .payload = "string"});
  registry.add_event({.name = std::string(kTakeScreenshotEvent), .payload = "null"});
  registry.add_event({.name = std::string(kAnswerLastQuestionEvent), .payload = "null"});
}

}  // namespace brunq::shell
