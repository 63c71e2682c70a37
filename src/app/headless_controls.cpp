// The controls that act as the desktop would: deep links, second launches, window and tray events, menu items,
// shortcuts and new windows, each handed to the program's own handler; the dumps; the prompt card; test
// command bodies; and "quit".
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/headless_driver.h"
#include "awareness/awareness_state.h"
#include "awareness/prompt_window.h"
#include "base/task_clock.h"
#include "core/app_state.h"
#include "core/command_registry.h"
#include "shell/tray_menu.h"

namespace brunq::app::headless {

namespace {

namespace asio = boost::asio;

using Answer = std::optional<ControlAnswer>;

// Names must match exactly. An unknown name gives nothing, which window_event turns into an error
// answer.
std::optional<host::WindowEventKind> event_kind(std::string_view name) {
  if (name == "close_requested") return host::WindowEventKind::close_requested;
  if (name == "moved") return host::WindowEventKind::moved;
  if (name == "resized") return host::WindowEventKind::resized;
  if (name == "focused") return host::WindowEventKind::focused;
  if (name == "blurred") return host::WindowEventKind::blurred;
  if (name == "destroyed") return host::WindowEventKind::destroyed;
  if (name == "scale_changed") return host::WindowEventKind::scale_changed;
  return std::nullopt;
}

// Searches by asking for the name of each kind, so the spelling is kept in one place. A kind
// missing from this list is refused by test_body as an unknown type.
std::optional<core::ArgKind> arg_kind(std::string_view name) {
  using core::ArgKind;
  for (auto kind : {ArgKind::text, ArgKind::optional_text, ArgKind::boolean, ArgKind::number, ArgKind::object,
                    ArgKind::value, ArgKind::text_list, ArgKind::optional_object})
    if (core::arg_kind_name(kind) == name) return kind;
  return std::nullopt;
}

// Test-only bodies: an async command that answers `value` once `delay_ms` have passed on the task clock, which
// only the "clock" control moves: a test decides when a slow body ends.
asio::awaitable<core::CommandResult> delayed(base::TaskClock& clock, int delay_ms, json value) {
  // A delay of zero or less answers without touching the clock. The clock is held by reference and
  // must outlive the coroutine, while the value is the coroutine's own copy.
  if (delay_ms > 0) co_await clock.sleep(std::chrono::milliseconds(delay_ms));
  co_return value;
}

// A prompt card from its JSON form.
std::optional<awareness::PromptCard> card_from(const json& j) {
  namespace aw = awareness;
  // A missing kind reads as an empty string, matches no card and ends in nothing.
  std::string kind = j.value("kind", "");
  // The service is required: at throws when it is absent, and the driver turns that into an error
  // answer. The seconds fall back to 45.
  if (kind == "offer") return aw::OfferCard{j.at("service").get<std::string>(), j.value("seconds", 45.0)};
  if (kind == "ended") return aw::EndedCard{j.value("seconds", 20.0)};
  if (kind == "reminder") {
    aw::ReminderCard r;
    r.event_id = j.value("event_id", "");
    r.title = j.value("title", "");
    // The platform stays unset when it is null or anything else but a string, whereas a wrong type
    // in the other fields throws.
    if (j.contains("platform") && j["platform"].is_string()) r.platform = j["platform"].get<std::string>();
    r.with = j.value("with", std::vector<std::string>{});
    // The type of the default decides the type that is read, hence the explicit 64-bit zero.
    r.extra = j.value("extra", std::uint64_t{0});
    r.seconds = j.value("seconds", 60.0);
    return r;
  }
  return std::nullopt;
}

// The list of addresses is required; without it at throws and the line is answered with an error.
Answer deep_link(Harness& h, const json&, const json& line) {
  h.host.deep_link(line.at("urls").get<std::vector<std::string>>());
  return json(nullptr);
}

// The arguments are required, while a missing working directory is passed as an empty string.
Answer second_launch(Harness& h, const json&, const json& line) {
  h.host.second_launch(line.at("args").get<std::vector<std::string>>(), line.value("cwd", ""));
  return json(nullptr);
}

Answer window_event(Harness& h, const json&, const json& line) {
  auto kind = event_kind(line.value("event", ""));
  if (!kind) return std::unexpected("unknown window event");
  // Position and size default to zero, so a test gives only the numbers its event needs.
  host::WindowEvent ev{*kind, {line.value("x", 0), line.value("y", 0)},
                       {line.value("width", 0), line.value("height", 0)}};
  // A simulated move is the user's unless the line says the desktop placed the window ("by_user": false).
  ev.by_user = line.value("by_user", true);
  auto r = h.host.window_event(line.value("window", "main"), ev);
  if (!r) return std::unexpected(r.error().message);
  // Read after the host has handled the event, since only then is it settled whether the close was
  // held back.
  return json{{"prevented", ev.prevent_close}};
}

// New-window requests of a page ask the same guard.
Answer navigate(Harness& h, const json&, const json& line) {
  std::string window = line.value("window", "main");
  // Tested first, so a misspelt window gives an error instead of looking like a refused
  // navigation.
  if (!h.host.window(window)) return std::unexpected("window not found");
  auto d = h.host.navigate(window, line.value("url", ""));
  return json(d == host::NavigationDecision::allow ? "allow" : "deny");
}

// Tasks and commands come from the backend, and other names are passed to the host. A line without
// "what" matches neither of the first two and falls through to the "windows" dump.
Answer dump(Harness& h, const json&, const json& line) {
  if (line.value("what", "") == "tasks") return json(h.backend.tasks().record());
  if (line.value("what", "") == "commands") return json(core::describe(h.backend.registry()));
  return json(h.host.dump(line.value("what", "windows")));
}

Answer tray_event(Harness& h, const json&, const json& line) {
  // Starts as a click, and an unrecognised kind leaves it so. A left or unknown button likewise
  // keeps the event's own default button.
  host::TrayEvent ev{std::string(shell::kTrayId), host::TrayEventKind::click};
  std::string kind = line.value("kind", "click");
  if (kind == "double_click") ev.kind = host::TrayEventKind::double_click;
  else if (kind == "enter") ev.kind = host::TrayEventKind::enter;
  else if (kind == "leave") ev.kind = host::TrayEventKind::leave;
  std::string button = line.value("button", "left");
  if (button == "right") ev.button = host::MouseButton::right;
  else if (button == "middle") ev.button = host::MouseButton::middle;
  ev.state = line.value("state", "up") == "down" ? host::ButtonState::down : host::ButtonState::up;
  // With no handler set the event is dropped, and the answer is null all the same.
  if (h.host.handlers().tray_event) h.host.handlers().tray_event(ev);
  return json(nullptr);
}

Answer menu(Harness& h, const json&, const json& line) {
  // The item is read only when a handler exists, so a missing item is an error only then.
  if (h.host.handlers().menu_event) h.host.handlers().menu_event(line.at("item").get<std::string>());
  return json(nullptr);
}

Answer create_window(Harness& h, const json&, const json& line) {
  host::WindowOptions o;
  o.label = line.at("label").get<std::string>();
  // The page follows the label unless given: the label "panel" opens "panel.html".
  o.page = line.value("page", o.label + ".html");
  o.width = line.value("width", 800.0);
  o.height = line.value("height", 600.0);
  // The coordinates are assigned only when present, which keeps "no position given" distinct from
  // position 0.
  if (line.contains("x")) o.x = line["x"].get<double>();
  if (line.contains("y")) o.y = line["y"].get<double>();
  auto r = h.host.create_window(o);
  if (!r) return std::unexpected(r.error().message);
  return json(nullptr);
}

// A bare line switches the failure on; "on": false switches it off again.
Answer open_fails(Harness& h, const json&, const json& line) {
  h.host.set_open_fails(line.value("on", true));
  return json(nullptr);
}

Answer create_window_fails(Harness& h, const json&, const json& line) {
  h.host.set_create_window_fails(line.value("on", true));
  return json(nullptr);
}

// A line without a list hands over an empty one.
Answer shortcut_taken(Harness& h, const json&, const json& line) {
  h.host.set_taken_shortcuts(line.value("accelerators", std::vector<std::string>{}));
  return json(nullptr);
}

Answer press_shortcut(Harness& h, const json&, const json& line) {
  // Any state other than "released" counts as a press.
  auto state = line.value("state", "pressed") == "released" ? host::ShortcutState::released
                                                            : host::ShortcutState::pressed;
  if (!h.host.press_shortcut(line.at("accelerator").get<std::string>(), state))
    return std::unexpected("not registered");
  return json(nullptr);
}

// Shows the card as call detection and reminders do.
Answer prompt_card(Harness& h, const json&, const json& line) {
  auto card = card_from(line.at("card"));
  if (!card) return std::unexpected("unknown card kind");
  awareness::show_prompt_card(h.host, *h.backend.state()->awareness, *card);
  return json(nullptr);
}

Answer test_body(Harness& h, const json&, const json& line) {
  int delay = line.value("delay_ms", 0);
  json value = line.value("value", json(nullptr));
  bool echo = line.value("echo", false);
  core::CommandDecl decl{.name = line.at("command").get<std::string>()};
  std::vector<core::ArgSpec> args;
  // Each entry is a pair of key and kind name, such as ["text", "optional_text"], and the order is
  // kept. An unknown kind returns before the registry is touched, so a refused line adds no
  // command.
  for (const auto& pair : line.value("args", json::array())) {
    auto kind = arg_kind(pair.at(1).get<std::string>());
    if (!kind) return std::unexpected("unknown argument type " + pair.at(1).dump());
    args.push_back({pair.at(0).get<std::string>(), *kind});
  }
  // The lambda copies the delay, value and echo flag, because the line they came from is gone when
  // the command is called. The clock belongs to the harness and is held by reference. With echo
  // the answer is a copy of the call's arguments, still after the delay.
  h.backend.registry().add_async_listed(std::move(decl), std::move(args),
                                       [&clock = h.clock, delay, value, echo](core::CommandCall call) {
                                         return delayed(clock, delay, echo ? call.args : value);
                                       });
  return json(nullptr);
}

// Only raises the flag, so the driver still writes the answer to this line.
Answer quit(Harness& h, const json&, const json&) {
  h.quit = true;
  return json(nullptr);
}

}  // namespace

// The keys are the texts a line gives as its "control". emplace leaves an existing entry alone, so
// a name already in the table keeps its earlier control.
void add_host_controls(ControlTable& table) {
  table.emplace("deep_link", deep_link);
  table.emplace("second_launch", second_launch);
  table.emplace("window_event", window_event);
  table.emplace("navigate", navigate);
  table.emplace("dump", dump);
  table.emplace("tray_event", tray_event);
  table.emplace("menu", menu);
  table.emplace("create_window", create_window);
  table.emplace("open_fails", open_fails);
  table.emplace("create_window_fails", create_window_fails);
  table.emplace("shortcut_taken", shortcut_taken);
  table.emplace("press_shortcut", press_shortcut);
  table.emplace("prompt_card", prompt_card);
  table.emplace("test_body", test_body);
  table.emplace("quit", quit);
}

}  // namespace brunq::app::headless
