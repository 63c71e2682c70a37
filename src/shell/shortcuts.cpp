/*
 * Keeps the registered key combinations in step with the recording and turns key reports and
 * command-line actions into panel steps. A refresh reads the switches on the runtime, then posts
 * one main-loop job that rebuilds both the host's registrations and the shell's accelerator map. A
 * key report finds its action in that map, a command-line name in the fixed table, and both end in
 * on_shortcut. Corner moves go through the stored preferences first, and the window follows the
 * stored value.
 */
#include "shell/shortcuts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "host/url_scheme.h"
#include "base/runtime.h"
#include "core/app_state.h"
#include "core/context.h"
#include "shell/log_targets.h"
#include "shell/panel_window.h"
#include "shell/shell_state.h"
#include "store/preferences_cache.h"
#include "store/preferences_change.h"

namespace brunq::shell {

namespace asio = boost::asio;

namespace {

// Drops every shortcut, then registers the table when `on`. One main-loop job, so two refreshes never
// interleave their registrations.
void register_all(core::Context& context, bool on) {
  host::Host& host = context.host();
  ShellState* shell = shell_state(context);
  // A failed drop is only logged: the map below is cleared anyway, so a combination the host may
  // still hold runs nothing unless it is registered again.
  if (auto r = host.unregister_all_shortcuts(); !r)
    base::log::warn(log_targets::shortcuts, "shortcuts: couldn't drop: {}", r.error().message);
  if (shell) {
    shell->shortcut_actions.clear();
    // Set before the early returns below, so a desktop without key grabs still lets command-line
    // actions run during a recording.
    shell->shortcuts_on = on;
  }
  if (!on) return;
  for (const auto& entry : kShortcutTable) {
    std::string accelerator = shortcut_accelerator(entry.code);
    auto r = host.register_shortcut(accelerator);
    if (!r && r.error().kind == host::HostErrorKind::not_supported) {
      // No key grabs on this desktop at all: one line, not one per entry blaming another program.
      base::log::info(log_targets::shortcuts, "shortcuts: this desktop has no global shortcuts: {}", r.error().message);
      return;
    }
    if (!r) {
      base::log::info(log_targets::shortcuts, "shortcuts: {} is taken: {}", entry.code, r.error().message);
      continue;
    }
    // Entered only after the host accepted the combination; a taken one stays out of the map, yet
    // its action can still be run by name.
    if (shell) shell->shortcut_actions[accelerator] = entry.action;
  }
}

asio::awaitable<void> refresh_task(core::Context& context) {
  RecordingSwitches now = co_await recording_switches(context);
  bool on = now.recording && store::current_preferences().panel_shortcuts;
  // The job gets `on` by value but the context by reference, so the context must outlive the
  // queued job.
  context.host().post([&context, on] { register_all(context, on); });
}

asio::awaitable<void> toggle_paused_task(core::Context& context) {
  ShellState* shell = shell_state(context);
  if (!shell || !shell->actions.apply_paused) co_return;
  RecordingSwitches now = co_await recording_switches(context);
  co_await shell->actions.apply_paused(context, !now.paused);
}

// The new corner is computed inside the change callback from the saved corner, not from where the
// window lies. Pages hear of the new settings before the window is moved.
void move_panel(core::Context& context, std::uint8_t action) {
  std::optional<store::PanelCorner> to;
  auto change = store::change_preferences([&](store::SavedPreferences& saved) {
    to = moved_corner(saved.settings.panel_corner, action);
    if (to) saved.settings.panel_corner = *to;
  });
  if (change.before.settings == change.after.settings) return;  // that direction is already faced
  auto user = core::active_user_id(*context.state());
  context.host().emit(store::kPreferencesEvent, store::preferences_payload(change.after.settings, user));
  apply_panel_preferences(context, change.before.settings, change.after.settings);
}

}  // namespace

std::string shortcut_accelerator(std::string_view code) { return fmt::format("Control+Alt+Shift+{}", code); }

// Works on the enum's number, so PanelCorner must keep its values 0 to 3 in this bit layout. From
// 3 (bottom right), up clears bit 1 and gives 1 (top right); from 1, right sets a bit already set
// and gives 1 again.
std::optional<store::PanelCorner> moved_corner(store::PanelCorner from, std::uint8_t action) {
  auto bits = static_cast<std::uint8_t>(from);
  switch (action) {
    case 0: bits &= ~1u; break;
    case 1: bits |= 1u; break;
    case 2: bits &= ~2u; break;
    case 3: bits |= 2u; break;
    default: return std::nullopt;
  }
  return static_cast<store::PanelCorner>(bits);
}

void refresh_shortcuts(core::Context& context) {
  if (!shell_state(context)) return;  // no shell in this program: no shortcuts either
  context.runtime().spawn(refresh_task(context), "shortcuts refresh");
}

void on_shortcut(core::Context& context, std::uint8_t action, host::ShortcutState state) {
  if (state != host::ShortcutState::pressed) return;
  host::Host& host = context.host();
  switch (action) {
    // Toggles an existing panel only and never builds one; when its visibility can't be read, it
    // is left as it is.
    case 4: {
      auto panel = host.window(kPanelLabel);
      if (!panel) return;
      auto visible = panel->is_visible();
      if (!visible) return;
      (void)(*visible ? panel->hide() : panel->show());
      return;
    }
    case 0:
    case 1:
    case 2:
    case 3:
      move_panel(context, action);
      return;
    case 6:
      context.runtime().spawn(toggle_paused_task(context), "shortcut pause");
      return;
    case 7:
      host.emit_to(kPanelLabel, kTakeScreenshotEvent, nullptr);
      return;
    case 8:
      // Shown before the event goes out, so the answer appears in a visible panel. The event is
      // sent even when there is no panel or showing it failed.
      if (auto panel = host.window(kPanelLabel)) (void)panel->show();
      host.emit_to(kPanelLabel, kAnswerLastQuestionEvent, nullptr);
      return;
    default:
      return;
  }
}

std::string action_command(std::string_view name) {
  auto exe = host::current_executable();
  std::string program = exe ? exe->string() : std::string("brunq");
  const bool plain = std::ranges::all_of(program, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  // Inside single quotes a shell takes everything literally except the quote itself, so each one
  // closes the string, adds an escaped quote and opens it again. A path with a space, /opt/my
  // app/brunq, becomes '/opt/my app/brunq'.
  if (!plain) {
    std::string quoted = "'";
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    program = quoted + "'";
  }
  return fmt::format("{} --action {}", program, name);
}

const ShortcutEntry* shortcut_entry_named(std::string_view name) {
  for (const auto& entry : kShortcutTable)
    if (entry.name == name) return &entry;
  return nullptr;
}

// The result tells whether the name is known, not whether anything happened: an action ignored
// because the shortcuts are off still returns true.
bool run_shortcut_action(core::Context& context, std::string_view name) {
  const ShortcutEntry* entry = shortcut_entry_named(name);
  if (!entry) {
    base::log::info(log_targets::shortcuts, "shortcuts: no action named {:?}", name);
    return false;
  }
  ShellState* shell = shell_state(context);
  if (!shell || !shell->shortcuts_on) {
    // As a key outside a recording: nothing happens, so a bound key can never start or steer anything.
    base::log::info(log_targets::shortcuts, "shortcuts: {} ignored: the shortcuts are off", name);
    return true;
  }
  on_shortcut(context, entry->action, host::ShortcutState::pressed);
  return true;
}

void on_shortcut_event(core::Context& context, std::string_view accelerator, host::ShortcutState state) {
  ShellState* shell = shell_state(context);
  if (!shell) return;
  // A report for a combination dropped by a later refresh finds no entry here and ends quietly.
  auto it = shell->shortcut_actions.find(accelerator);
  if (it == shell->shortcut_actions.end()) return;
  on_shortcut(context, it->second, state);
}

}  // namespace brunq::shell
