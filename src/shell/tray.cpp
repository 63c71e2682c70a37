#include "shell/tray.h"

#include <atomic>

#include "api/api_client.h"
#include "app/app_state.h"
#include "app/backend.h"
#include "app/main_window.h"
#include "base/log.h"
#include "base/runtime.h"
#include "shell/hooks.h"

namespace brunq::shell {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::atomic<bool> g_tray_created{false};

std::optional<std::string> signed_in_email(app::AppState& state) {
  auto g = state.signed_in_email.lock();
  if (!g) return std::nullopt;
  return **g;
}

// Builds and sets the menu on the main thread; the old menu stays when that fails.
void set_menu(host::Host& host, const TrayMenuState& snapshot) {
  if (!g_tray_created.load()) return;
  host::Menu menu = build_tray_menu(snapshot);
  if (auto r = host.set_tray_menu(kTrayId, menu); !r)
    base::log::warn(kLogTarget, "tray: couldn't set the menu: {}", r.error().message);
}

asio::awaitable<void> refresh_task(app::Backend& backend) {
  TrayMenuState snapshot = co_await current_tray_state(backend);
  host::Host& host = backend.host();
  host.post([&host, snapshot = std::move(snapshot)] { set_menu(host, snapshot); });
}

asio::awaitable<void> show_panel_task(app::Backend& backend) {
  // Window requests run on the main thread.
  backend.host().post([&backend] {
    auto show = shell_hooks().show_panel_window;
    if (!show) {
      base::log::warn(kLogTarget, "tray: couldn't show the panel: {}", "the live panel is not part of this program");
      return;
    }
    if (auto r = show(backend); !r) base::log::warn(kLogTarget, "tray: couldn't show the panel: {}", r.error().message);
  });
  co_return;
}

asio::awaitable<void> toggle_task(app::Backend& backend, bool muted_switch) {
  auto& slots = backend.state()->recorder;
  bool now = muted_switch ? slots.muted->load() : slots.paused->load();
  auto hooks = shell_hooks();
  auto apply = muted_switch ? hooks.apply_muted : hooks.apply_paused;
  if (!apply) {
    base::log::debug(kLogTarget, "tray: {} is not part of this program", muted_switch ? "muting" : "pausing");
    co_return;
  }
  co_await apply(backend, !now);
}

}  // namespace

host::HostResult<void> create_tray(app::Backend& backend) {
  host::Host& host = backend.host();
  TrayMenuState start = tray_state_at_start(*backend.state());
  if (auto r = host.set_tray_menu(kTrayId, build_tray_menu(start)); !r) return r;
  if (auto r = host.set_tray_tooltip(kTrayId, kTrayText); !r) return r;
  g_tray_created.store(true);
  return {};
}

bool tray_exists() { return g_tray_created.load(); }

asio::awaitable<TrayMenuState> current_tray_state(app::Backend& backend) {
  app::AppState& state = *backend.state();
  TrayMenuState s = tray_state_at_start(state);
  if (state.api_client) s.signed_in = co_await state.api_client->is_signed_in();
  s.email = signed_in_email(state);
  s.recording = co_await recording_active(state);
  s.paused = state.recorder.paused->load();
  s.muted = state.recorder.muted->load();
  co_return s;
}

void refresh_tray(app::Backend& backend) {
  if (!g_tray_created.load()) return;
  backend.runtime().spawn(refresh_task(backend), "tray refresh");
}

void on_tray_icon_event(app::Backend& backend, const host::TrayEvent& event) {
  if (event.kind == host::TrayEventKind::click && event.button == host::MouseButton::left &&
      event.state == host::ButtonState::up)
    app::show_main_window(backend.host());
}

void on_tray_menu_event(app::Backend& backend, std::string_view id) {
  host::Host& host = backend.host();
  auto show_and_emit = [&](std::string_view event, const json& payload) {
    app::show_main_window(host);
    host.emit(event, payload);
  };
  if (id == "open") {
    app::show_main_window(host);
  } else if (id == "record") {
    show_and_emit("brunq://start-meeting", nullptr);
  } else if (id == "end") {
    show_and_emit("brunq://end-meeting", nullptr);
  } else if (id == "workspace") {
    app::show_main_window(host);
    host.emit_to("main", "brunq://open-path", "/recording");
  } else if (id == "settings") {
    show_and_emit("brunq://open-path", "/settings");
  } else if (id == "updates") {
    show_and_emit("brunq://open-path", "/settings/help?check=1");
  } else if (id == "panel") {
    backend.runtime().spawn(show_panel_task(backend), "tray panel");
  } else if (id == "mute") {
    backend.runtime().spawn(toggle_task(backend, true), "tray mute");
  } else if (id == "pause") {
    backend.runtime().spawn(toggle_task(backend, false), "tray listening");
  } else if (id == "quit") {
    backend.runtime().spawn(quit_task(backend), "quit");
  }
}

}  // namespace brunq::shell
