// The command and event bridge between the pages and the back end.
//
// Page -> host: each view posts `{"cmd": name, "args": {...}}` as a script message with reply; the host's
// view hands it to handle_message on the main thread. Only the top-level document of our own origin may
// call. Host commands ("plugin:...") run here, application commands go to the app's invoke handler; the
// calling window's permission set is checked first for both. The reply is `{"ok":true,"value":v}`,
// `{"ok":true,"bytes":"<base64>"}` (a binary value) or `{"ok":false,"error":e}`.
//
// Host -> page: the registry of listeners per window; emit/emit_to post to the main loop, which hands the
// event to PageSink::deliver once per listener of the views that listen (the payload is an argument of
// the page's `window.__brunqBridge.deliver(event, id, payload)`, never pasted into script text).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/permissions.h"

namespace brunq::host {

// A page's call of an application command, as the app's invoke handler receives it.
struct Invocation {
  std::string command;
  json args = json::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of an argument object
  std::string window;          // label of the calling window
};

// Success value (a binary json value goes out as bytes) or failure value (a JSON string or error object).
// Ordered, so a record's members reach the page in the order the record declares them.
using CommandResult = std::expected<ordered_json, ordered_json>;
// Gives the one answer of a call; may be called from any thread (the bridge moves it to the main thread).
using ReplyFn = std::function<void(CommandResult)>;
// The app's handler of application commands. Returns false, without calling `reply`, when the name is not
// one of its commands; the bridge then answers with its not-found text.
using InvokeHandler = std::function<bool(Invocation call, ReplyFn reply)>;

// What a concrete host provides to the bridge for its views.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // Main thread: calls `window.__brunqBridge.deliver(event, listener_id, payload)` in the window's view.
  virtual void deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
                       const ordered_json& payload) = 0;
  // Main thread: the window commands that need the toolkit. `theme` is "light", "dark" or none (system).
  virtual HostResult<void> set_theme(std::string_view window_label, std::optional<std::string> theme) = 0;
  virtual HostResult<void> start_dragging(std::string_view window_label) = 0;
};

class Bridge {
 public:
  // The origin of our pages; every other origin is refused.
  static constexpr std::string_view kOrigin = "brunq-ui://localhost";

  Bridge(Host& host, PageSink& sink, Permissions permissions, InvokeHandler app_invoke = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Set before the loop runs when the app's handler only exists after the host.
  void set_app_invoke(InvokeHandler app_invoke);

  // Main thread. One script message of a view: `view_url` is the URL of the calling document and
  // `main_frame` whether it is the top-level one. `reply` gets the reply JSON text exactly once, on the
  // main thread.
  void handle_message(std::string_view window_label, std::string_view view_url, bool main_frame,
                      std::string_view message_json, std::function<void(std::string reply_json)> reply);

  // Thread-safe, non-blocking: posts the event to the main loop for the views that listen.
  void emit(std::string_view event, const ordered_json& payload);
  void emit_to(std::string_view label, std::string_view event, const ordered_json& payload);
  // Main thread: delivers at once (what emit/emit_to end up doing). `target` empty = every window.
  void deliver_now(std::string_view target, std::string_view event, const ordered_json& payload);

  bool is_listening(std::string_view label, std::string_view event) const;
  // Calls `fn` once on the main thread, the next time window `label` starts listening to `event`.
  void once_listening(std::string_view label, std::string_view event, std::function<void()> fn);
  // Main thread: the view of `label` navigated, reloaded or went away; its listeners are gone.
  void forget_window(std::string_view label);

  // Whether `url` is a document of our own origin (exactly "brunq-ui://localhost", then "/", "?", "#" or
  // the end).
  static bool is_own_origin(std::string_view url);
  // The reply envelope of a result.
  static std::string encode_reply(const CommandResult& result);

 private:
  void run_host_command(std::string_view label, std::string_view command, const json& args,
                        const std::function<void(CommandResult)>& answer);

  // "plugin:event|listen" and "plugin:event|unlisten" from window `label`; a new listener answers its id,
  // then runs what waited for that window to listen to the event.
  void change_listener(std::string_view label, std::string_view command, const json& args, const ReplyFn& answer);

  Host& host_;
  PageSink& sink_;
  const Permissions permissions_;
  InvokeHandler app_invoke_;

  struct Listener {
    std::string event;
    std::int64_t id;
  };
  mutable std::mutex mutex_;  // guards the two maps below
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;  // by window label
  struct Waiter {
    std::string label;
    std::string event;
    std::function<void()> fn;
  };
  std::vector<Waiter> waiters_;
};

}  // namespace brunq::host
