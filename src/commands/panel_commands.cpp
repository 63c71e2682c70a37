/*
 * Connects the panel's page commands to the window functions of the shell. Showing the panel is
 * awaited directly, while fitting and focusing are wrapped in closures that run on the main loop,
 * with the coroutine suspended until their result is back. Hiding from screen capture also goes
 * through the saved preferences, and a change is announced in an event before it is applied to the
 * panel. Host failures are answered as plain message strings, and a success without a value as
 * null.
 */
#include "commands/panel_commands.h"

#include "core/app_state.h"
#include "core/command_registry.h"
#include "core/context.h"
#include "host/host.h"
#include "shell/main_loop.h"
#include "shell/main_window.h"
#include "shell/panel_window.h"
#include "store/preferences_cache.h"
#include "store/preferences_change.h"

namespace brunq::commands {

using namespace core;
namespace asio = boost::asio;

namespace {

// Shared by show_panel and focus_panel, whose success carries no value; only the message of the
// error reaches the page.
CommandResult null_or_text(const host::HostResult<void>& r) {
  if (!r) return CommandResult(std::unexpect, ordered_json(r.error().message));
  return ordered_json(nullptr);
}

struct SizeArgs {
  double width = 0, height = 0;
  static constexpr auto fields = std::tuple{field("width", &SizeArgs::width), field("height", &SizeArgs::height)};
};
struct FocusArgs {
  bool focus = false;
  static constexpr auto fields = std::tuple{field("focus", &FocusArgs::focus)};
};
struct HiddenArgs {
  bool hidden = false;
  static constexpr auto fields = std::tuple{field("hidden", &HiddenArgs::hidden)};
};
struct OpenInMainArgs {
  std::string path;
  static constexpr auto fields = std::tuple{field("path", &OpenInMainArgs::path)};
};

// The main window, shown, at a path of its pages.
asio::awaitable<CommandResult> open_in_main(CommandCall call, OpenInMainArgs args) {
  // The window is shown before the path is opened in it. Without a host neither step runs and the
  // answer is still null.
  if (call.host) {
    shell::show_main_window(*call.host);
    shell::open_path_in_main(*call.host, std::move(args.path));
  }
  co_return ordered_json(nullptr);
}

}  // namespace

void register_panel_commands(CommandRegistry& registry) {
  registry.add_async({.name = "show_panel"}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    auto shown = co_await shell::show_panel_window_async(*call.context);
    co_return null_or_text(shown);
  });

  // The destruction is queued on the main loop; the answer does not wait for it.
  registry.add_async({.name = "hide_panel"}, [](CommandCall call) -> asio::awaitable<CommandResult> {
    shell::hide_panel_window(*call.context);
    co_return ordered_json(nullptr);
  });

  // The answer tells whether the panel's top edge stays fixed: its cards open below the capsule then.
  registry.add_async<SizeArgs>({.name = "fit_panel"}, [](CommandCall call, SizeArgs args) -> asio::awaitable<CommandResult> {
                       // Without a host there is no panel to fit, and the answer is that of a
                       // fixed top edge.
                       if (!call.host) co_return ordered_json(true);
                       host::Host& host = *call.host;
                       // The sizes are copied into the closure, while host is a reference: the
                       // coroutine waits for the loop's result before going on.
                       auto fit = [&host, w = args.width, h = args.height] { return shell::fit_panel_window(host, w, h); };
                       auto fitted = co_await shell::on_main_loop(host, std::move(fit));
                       if (!fitted) co_return CommandResult(std::unexpect, ordered_json(fitted.error().message));
                       co_return ordered_json(*fitted);
                     });

  registry.add_async<FocusArgs>({.name = "focus_panel"}, [](CommandCall call, FocusArgs args) -> asio::awaitable<CommandResult> {
                       core::Context& context = *call.context;
                       auto apply = [&context, f = args.focus] { return shell::focus_panel_window(context, f); };
                       auto done = co_await shell::on_main_loop(context.host(), std::move(apply));
                       co_return null_or_text(done);
                     });

  // Where the desktop cannot keep a window out of screen capture, hiding the panel is refused with the host's
  // text rather than stored as if it were done.
  registry.add_async<HiddenArgs>(
      {.name = "set_panel_hidden_from_share"}, [](CommandCall call, HiddenArgs args) -> asio::awaitable<CommandResult> {
        // Only turning the protection on needs support. Turning it off goes on even without a
        // host, so a stored true does not get stuck.
        if (args.hidden && (!call.host || !call.host->capture_protection_supported()))
          co_return CommandResult(std::unexpect, ordered_json(std::string(host::kCaptureProtectionUnsupported)));
        auto change = store::change_preferences(
            [h = args.hidden](store::SavedPreferences& saved) { saved.settings.panel_hidden_from_share = h; });
        // Storing the value it already had ends here: no event is sent and the panel is left
        // alone. With no host, a change stops at the preferences.
        if (!change.changed() || !call.host) co_return ordered_json(nullptr);
        std::optional<std::string> user = call.state ? active_user_id(*call.state) : std::nullopt;
        call.host->emit(store::kPreferencesEvent, store::preferences_payload(change.after.settings, user));
        shell::apply_panel_preferences(*call.context, change.before.settings, change.after.settings);
        co_return ordered_json(nullptr);
      });

  registry.add_async<OpenInMainArgs>({.name = "open_in_main"}, open_in_main);
}

}  // namespace brunq::commands
