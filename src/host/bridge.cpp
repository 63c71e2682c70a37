/*
 * Takes a page's script message through checks in a fixed order (calling document, JSON shape,
 * permission) and then routes it. Host commands are answered before handle_message returns;
 * application commands may be answered later and from another thread, so their replies are brought
 * back to the main thread. Events run the other way: emit and emit_to post to the main loop, where
 * deliver_now looks up the listeners and calls the sink for each. Listeners and waiters share one
 * mutex, which is released before events are delivered or waiting functions run, since those may
 * call back into the bridge.
 */
#include "host/bridge.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/json_types.h"
#include "base/log.h"
#include "host/log_targets.h"

namespace brunq::host {

namespace {

// Text from a page, fit for one log line: at most 80 bytes, control characters shown as "?".
std::string loggable(std::string_view text) {
  std::string out(text.substr(0, 80));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // The mark comes on top of the 80 bytes kept, so a text of 100 bytes gives 83.
  if (text.size() > 80) out += "...";
  return out;
}

// The scheme and authority of a URL, for logging where a refused call came from.
std::string_view origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return url.substr(0, url.find_first_of("/?#"));
  auto end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

// Event names: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

CommandResult fail(std::string text) { return std::unexpected(ordered_json(std::move(text))); }

std::optional<std::string> string_arg(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Answers null on success, else the failure's message.
void answer_done(const ReplyFn& answer, HostResult<void> r) {
  if (r) answer(json(nullptr));
  else answer(fail(r.error().message));
}

// "plugin:event|emit" (to every window) and "plugin:event|emit_to" (to one window by label).
void emit_from_page(Host& host, std::string_view command, const json& args, const ReplyFn& answer) {
  auto event = string_arg(args, "event");
  if (!event || !valid_event_name(*event)) return answer(fail("invalid event name"));
  // The arguments are const here, and the const operator[] requires the key to exist, so contains
  // must be asked first. An event without a payload is sent with null.
  json payload = args.contains("payload") ? args["payload"] : json(nullptr);
  if (command == "plugin:event|emit") {
    host.emit(*event, payload);
    return answer(json(nullptr));
  }
  auto target = string_arg(args, "target");
  if (!target || target->empty()) return answer(fail("invalid target window"));
  host.emit_to(*target, *event, payload);
  answer(json(nullptr));
}

// Whether the user can see the window: shown and not iconified.
void answer_is_visible(const Window& w, const ReplyFn& answer) {
  auto visible = w.is_visible();
  if (!visible) return answer(fail(visible.error().message));
  auto minimized = w.is_minimized();
  // Either query can fail on its own; the page then gets that error rather than a guess of true or
  // false.
  if (!minimized) return answer(fail(minimized.error().message));
  answer(json(*visible && !*minimized));
}

// "light", "dark", or null or no theme for the system's.
void set_theme_from_page(PageSink& sink, std::string_view label, const json& args, const ReplyFn& answer) {
  auto it = args.find("theme");
  std::optional<std::string> theme;
  // A missing theme and an explicit null both leave the optional empty, which asks the sink for
  // the system's theme. Any other value must be exactly one of the two strings.
  if (it != args.end() && !it->is_null()) {
    if (!it->is_string() || (*it != "light" && *it != "dark")) return answer(fail("invalid theme"));
    theme = it->get<std::string>();
  }
  answer_done(answer, sink.set_theme(label, std::move(theme)));
}

// The "plugin:window|" commands on the calling window; false, without answering, for any other command.
bool run_window_command(Host& host, PageSink& sink, std::string_view label, std::string_view command,
                        const json& args, const ReplyFn& answer) {
  if (command == "plugin:window|set_theme") {
    set_theme_from_page(sink, label, args, answer);
  } else if (command == "plugin:window|start_dragging") {
    answer_done(answer, sink.start_dragging(label));
  } else if (command == "plugin:window|show" || command == "plugin:window|hide" ||
             command == "plugin:window|set_focus" || command == "plugin:window|is_visible") {
    // These commands work on a window handle, so an unknown label is answered here; the two
    // commands above pass the label to the sink instead.
    auto w = host.window(label);
    if (!w) answer(fail("window not found"));
    else if (command == "plugin:window|show") answer_done(answer, w->show());
    else if (command == "plugin:window|hide") answer_done(answer, w->hide());
    else if (command == "plugin:window|set_focus") answer_done(answer, w->set_focus());
    else answer_is_visible(*w, answer);
  } else {
    return false;
  }
  return true;
}

// "plugin:opener|open_url": only the URLs the opener's scope allows.
void open_url_from_page(Host& host, const json& args, const ReplyFn& answer) {
  auto url = string_arg(args, "url");
  if (!url) return answer(fail("invalid url"));
  // The scope check must stay ahead of open_url, because the URL is whatever text the page sent.
  if (!opener_allows(*url)) return answer(fail("not allowed by the opener's scope"));
  answer_done(answer, host.open_url(*url));
}

}  // namespace

Bridge::Bridge(Host& host, PageSink& sink, Permissions permissions, InvokeHandler app_invoke)
    : host_(host), sink_(sink), permissions_(std::move(permissions)), app_invoke_(std::move(app_invoke)) {}

void Bridge::set_app_invoke(InvokeHandler app_invoke) { app_invoke_ = std::move(app_invoke); }

bool Bridge::is_own_origin(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  if (url.size() == kOrigin.size()) return true;
  // A matching prefix is not enough, as the host name could go on: with "localhost2" the next
  // character is "2" and the URL is refused. A port is refused too, since ":" is not in the list.
  char next = url[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string Bridge::encode_reply(const CommandResult& result) {
  ordered_json reply;
  if (!result) {
    // The error is placed as a JSON value, so a string stays a string and an error object keeps
    // its members.
    reply = ordered_json{{"ok", false}, {"error", result.error()}};
  } else if (result->is_binary()) {
    const auto& bytes = result->get_binary();
    reply = ordered_json{{"ok", true},
                         {"bytes", base::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()))}};
  } else {
    reply = ordered_json{{"ok", true}, {"value", *result}};
  }
  // With the library's default handler, dump throws on invalid UTF-8. Here bad bytes become the
  // replacement character, so a reply is still produced.
  return reply.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void Bridge::handle_message(std::string_view window_label, std::string_view view_url, bool main_frame,
                            std::string_view message_json, std::function<void(std::string reply_json)> reply) {
  // Checked before the message is parsed, so a foreign document or a frame gets nothing but this
  // refusal.
  if (!main_frame || !is_own_origin(view_url)) {
    base::log::warn(log_targets::bridge, "bridge: dropped a call from {} in window {} (not the app's own page)",
                    loggable(main_frame ? origin_of(view_url) : std::string_view("a frame")), loggable(window_label));
    reply(encode_reply(fail("not allowed: the calling page is not the application's own")));
    return;
  }

  auto parsed = base::parse_json_text(message_json);
  if (!parsed && parsed.error() == base::JsonTextError::too_deep) {
    reply(encode_reply(fail(fmt::format("malformed message: nested deeper than {} levels", base::kMaxJsonDepth))));
    return;
  }
  // Parse failures other than excessive depth become a null value, which the object test below
  // turns into the general "malformed message" answer.
  json message = parsed ? std::move(*parsed) : json();
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply(encode_reply(fail("malformed message: expected {\"cmd\": text, \"args\": object}")));
    return;
  }
  std::string command = message["cmd"].get<std::string>();
  json args = json::object();
  // Missing or null arguments leave the empty object, so {"cmd": "x"} is a valid call. The
  // handlers below rely on getting an object, and any other type is refused here.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(encode_reply(fail("malformed message: expected {\"cmd\": text, \"args\": object}")));
      return;
    }
    args = std::move(*it);
  }

  if (!permissions_.allows(window_label, command)) {
    base::log::warn(log_targets::bridge, "bridge: {} not allowed in window {}", loggable(command),
                    loggable(window_label));
    reply(encode_reply(fail(fmt::format("{} not allowed in window {}", command, window_label))));
    return;
  }

  if (is_host_command(command)) {
    // The callback holds `reply` by reference, so a host command has to answer before
    // run_host_command returns. One that answers later would need shared ownership, as application
    // commands have below.
    run_host_command(window_label, command, args,
                     [&reply](CommandResult result) { reply(encode_reply(result)); });
    return;
  }

  // Application command: the answer may come from a runtime thread; it is encoded there and handed to the
  // view on the main thread.
  Host* host = &host_;
  // Shared because the handler may keep its callback after this function has returned, while the
  // not-found path below needs the same reply.
  auto shared_reply = std::make_shared<std::function<void(std::string)>>(std::move(reply));
  ReplyFn to_page = [host, shared_reply](CommandResult result) {
    std::string text = encode_reply(result);
    if (host->on_main_thread())
      (*shared_reply)(std::move(text));
    else
      host->post([shared_reply, text = std::move(text)]() mutable { (*shared_reply)(std::move(text)); });
  };
  Invocation call{command, std::move(args), false, std::string(window_label)};
  // A false result means the handler has not answered and will not, so the bridge does; a handler
  // that did both would make the page's call answered twice.
  if (!app_invoke_ || !app_invoke_(std::move(call), std::move(to_page)))
    (*shared_reply)(encode_reply(fail(fmt::format("command {} not found", command))));
}

void Bridge::run_host_command(std::string_view label, std::string_view command, const json& args,
                              const std::function<void(CommandResult)>& answer) {
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten")
    return change_listener(label, command, args, answer);
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to")
    return emit_from_page(host_, command, args, answer);
  // True means the command was recognised and already answered, with success or failure, so
  // nothing more may be sent for it.
  if (run_window_command(host_, sink_, label, command, args, answer)) return;
  if (command == "plugin:opener|open_url") return open_url_from_page(host_, args, answer);
  answer(fail(fmt::format("host command {} is not available", command)));
}

void Bridge::change_listener(std::string_view label, std::string_view command, const json& args,
                             const ReplyFn& answer) {
  auto event = string_arg(args, "event");
  auto it = args.find("handler");
  if (!event || !valid_event_name(*event)) return answer(fail("invalid event name"));
  // The id is chosen by the page and must be a JSON integer: 3 is accepted, "3" and 3.0 are not.
  if (it == args.end() || !it->is_number_integer()) return answer(fail("invalid listener id"));
  std::int64_t id = it->get<std::int64_t>();
  if (command == "plugin:event|unlisten") {
    std::lock_guard g(mutex_);
    auto w = listeners_.find(label);
    if (w != listeners_.end())
      std::erase_if(w->second, [&](const Listener& l) { return l.id == id && l.event == *event; });
    return answer(json(nullptr));
  }
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard g(mutex_);
    auto& list = listeners_[std::string(label)];
    // An id is unique within its window, so listening again with the same id replaces the old
    // entry: id 7 moved from "a" to "b" no longer receives "a".
    std::erase_if(list, [&](const Listener& l) { return l.id == id; });
    list.push_back(Listener{*event, id});
    for (auto w = waiters_.begin(); w != waiters_.end();) {
      if (w->label == label && w->event == *event) {
        // Matching waiters leave the list while the lock is held, so each runs for one listen call
        // only. They are run after it is released, because they may emit or register again.
        ready.push_back(std::move(w->fn));
        w = waiters_.erase(w);
      } else {
        ++w;
      }
    }
  }
  answer(json(id));
  for (auto& fn : ready) fn();
}

void Bridge::emit(std::string_view event, const ordered_json& payload) {
  // The task copies the name and payload because the caller's may be gone when it runs. It also
  // holds `this`, so the bridge must outlive the tasks it has posted.
  host_.post([this, event = std::string(event), payload]() { deliver_now({}, event, payload); });
}

void Bridge::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
  host_.post([this, label = std::string(label), event = std::string(event), payload]() {
    // deliver_now takes an empty target to mean every window, so an empty label is dropped here
    // instead of turning into a broadcast.
    if (!label.empty()) deliver_now(label, event, payload);
  });
}

void Bridge::deliver_now(std::string_view target, std::string_view event, const ordered_json& payload) {
  // Collected first: a page's handler may listen or unlisten while we deliver.
  struct Target {
    std::string label;
    std::int64_t id;
  };
  std::vector<Target> targets;
  {
    std::lock_guard g(mutex_);
    for (const auto& [label, list] : listeners_) {
      if (!target.empty() && label != target) continue;
      for (const auto& l : list)
        if (l.event == event) targets.push_back(Target{label, l.id});
    }
  }
  // The list is a snapshot: a listener removed by an earlier delivery in this loop is still
  // called, and one added meanwhile waits for the next event.
  for (const auto& t : targets) sink_.deliver(t.label, event, t.id, payload);
}

bool Bridge::is_listening(std::string_view label, std::string_view event) const {
  std::lock_guard g(mutex_);
  auto it = listeners_.find(label);
  if (it == listeners_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Listener& l) { return l.event == event; });
}

void Bridge::once_listening(std::string_view label, std::string_view event, std::function<void()> fn) {
  std::lock_guard g(mutex_);
  // Listeners already registered are not looked at, so `fn` waits for the next listen call even if
  // the window listens now; is_listening tells the two cases apart.
  waiters_.push_back(Waiter{std::string(label), std::string(event), std::move(fn)});
}

void Bridge::forget_window(std::string_view label) {
  std::lock_guard g(mutex_);
  // Waiters for the window are kept on purpose of the lookup by label: after a reload, the new
  // page's listen call still sets them off.
  listeners_.erase(std::string(label));
}

}  // namespace brunq::host
