/*
 * Turns links into routes of the main window or into sign-in hand-offs, and sorts a launch's
 * arguments into an action, a link or neither. Links reach handle_deep_links from the host's
 * event, from a second launch or from this run's own arguments. Their text comes from outside the
 * program, so a settings link can only select a listed section and a checked anchor.
 */
#include "app/deep_links.h"

#include <algorithm>
#include <array>

#include "api/api_client.h"
#include "core/app_state.h"
#include "host/event_sink.h"
#include "app/backend.h"
#include "app/action_launch.h"
#include "shell/main_window.h"
#include "shell/shortcuts.h"

namespace brunq::app {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
// Longer anchors are dropped: a link's text reaches the page only through this route.
constexpr std::size_t kMaxAnchor = 64;

// A closed list: any other section leads to plain "/settings". "calendar" is absent because
// settings_route maps it to the connections page before looking here.
constexpr std::array<std::string_view, 10> kSections = {"help",     "notes",     "account",   "billing",
                                                        "general",  "privacy",   "meetings",  "templates",
                                                        "workspace", "connections"};

// Empty pieces are skipped, so "//general/" gives just "general". The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// One character outside the set drops the whole anchor instead of being cut out. Hyphens become
// underscores before the renaming below, so "live-panel" and "live_panel" both end as "shortcuts".
std::optional<std::string> clean_anchor(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxAnchor) return std::nullopt;
  std::string out;
  for (char c : raw) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
    out += c == '-' ? '_' : c;
  }
  if (out == "live_panel") out = "shortcuts";
  return out;
}

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The hand-off's one event goes to every window. The link's text is never logged: it carries a sign-in code.
asio::awaitable<void> run_handoff(std::shared_ptr<core::AppState> state, std::shared_ptr<host::EventSink> events,
                                  HandoffInput input) {
  // The state and the sink are held by value in the coroutine frame, since handle_deep_links has
  // long returned when the answer comes.
  auto event = co_await api::sign_in_handoff(*state->api_client, state->sign_in, std::move(input));
  if (event && events) events->emit(event->name, nlohmann::json(event->payload));
}

}  // namespace

// The path "/general/my-key" gives "/settings/general#my_key", and "/calendar" gives
// "/settings/connections#calendars". Pieces after the second are ignored.
std::string settings_route(const Url& url) {
  auto pieces = path_pieces(url.path);
  std::optional<std::string> anchor;
  if (pieces.size() >= 2) anchor = clean_anchor(pieces[1]);
  if (pieces.empty()) return "/settings";
  std::string_view section = pieces[0];
  if (section == "calendar") return "/settings/connections#" + anchor.value_or("calendars");
  if (std::find(kSections.begin(), kSections.end(), section) == kSections.end()) return "/settings";
  std::string route = "/settings/" + std::string(section);
  if (anchor) route += "#" + *anchor;
  return route;
}

bool is_auth_link(const Url& url) {
  if (url.host && *url.host == "auth") return true;
  // Only a path that is "auth" as a whole matches: "/auth/" does, "/auth/x" does not.
  return trim_slashes(url.path) == "auth";
}

std::optional<HandoffInput> auth_input(const Url& url) {
  std::optional<std::string> code;
  std::optional<std::string> error;
  for (auto& [key, value] : form_decode(url.query.value_or(""))) {
    if (key == "code") code = std::move(value);
    else if (key == "error") error = std::move(value);
  }
  // Presence alone is tested, so even an empty error text wins over a code.
  if (error) return HandoffInput{HandoffInput::Kind::error, std::move(*error)};
  if (code) return HandoffInput{HandoffInput::Kind::code, std::move(*code)};
  return std::nullopt;
}

void handle_deep_links(Backend& backend, const std::vector<std::string>& urls) {
  // Parsing all links before acting on the first keeps a bad last element from leaving the event
  // half done.
  std::vector<Url> parsed;
  for (const auto& text : urls) {
    auto url = parse_url(text);
    if (!url) return;  // one bad element: the whole event is ignored
    parsed.push_back(std::move(*url));
  }
  for (const auto& url : parsed) {
    if (url.host && *url.host == "settings") {
      shell::show_main_window(backend.host());
      shell::open_path_in_main(backend.host(), settings_route(url));
      continue;
    }
    if (!is_auth_link(url)) continue;
    auto input = auth_input(url);
    // An auth link with neither code nor error does nothing and does not bring up the window.
    if (!input) continue;
    shell::show_main_window(backend.host());
    backend.runtime().spawn(run_handoff(backend.state(), backend.events(), std::move(*input)), "sign_in_handoff");
  }
}

std::optional<std::string> launch_link(const std::vector<std::string>& args, std::string_view scheme) {
  // Exactly two, so a link followed by further arguments does not count as a link launch.
  if (args.size() != 2) return std::nullopt;
  auto url = parse_url(args[1]);
  if (!url || url->scheme != scheme) return std::nullopt;
  return args[1];
}

std::vector<std::string> restart_args(const std::vector<std::string>& args, std::string_view scheme) {
  // The size check comes first, as begin() + 1 below needs at least the program path. A launch
  // with only "--x" after the path gives {"--x"}; one with only a link gives nothing.
  if (args.size() < 2 || launch_link(args, scheme)) return {};
  return {args.begin() + 1, args.end()};
}

void on_second_launch(Backend& backend, const std::vector<std::string>& args) {
  // A shortcut's action from the command line steers the recording; it shows no window of its own.
  if (auto action = launch_action(args)) {
    shell::run_shortcut_action(backend, *action);
    return;
  }
  if (auto link = launch_link(args, backend.state()->config.app_id)) {
    // The pages hear of the link as the host's deep-link event; the back end's own handler routes it.
    backend.host().emit(kNewUrlEvent, nlohmann::json::array({*link}));
    // The pages get the event even before the handler is in; only the back end's routing waits for
    // it.
    if (backend.deep_link_handler_installed()) handle_deep_links(backend, {*link});
  }
  shell::show_main_window(backend.host());
}

void open_launch_link(Backend& backend) {
  if (auto link = launch_link(backend.args(), backend.state()->config.app_id)) handle_deep_links(backend, {*link});
}

}  // namespace brunq::app
