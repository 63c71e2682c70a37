#include "host/gtk/portal_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/desktop_session.h"
#include "base/log.h"
#include "base/test_settings.h"
#include "host/log_targets.h"

namespace brunq::host::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kCallTimeoutMs = 10000;

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return parts;
    start = plus + 1;
  }
}

// The object path the portal gives a request or session this connection makes with `token`.
std::string portal_object(GDBusConnection* connection, std::string_view kind, const std::string& token) {
  return base::portal_object_path(kind, g_dbus_connection_get_unique_name(connection), token);
}

}  // namespace

std::string portal_trigger(std::string_view accelerator) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kModifiers{{
      {"control", "CTRL"}, {"ctrl", "CTRL"}, {"commandorcontrol", "CTRL"}, {"cmdorctrl", "CTRL"},
      {"alt", "ALT"}, {"shift", "SHIFT"}, {"super", "LOGO"}, {"meta", "LOGO"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kKeys{{
      {"Backslash", "backslash"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
  }};
  const auto parts = split_plus(accelerator);
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string lower(parts[i]);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const auto m = std::find_if(kModifiers.begin(), kModifiers.end(), [&](const auto& e) { return e.first == lower; });
    if (m == kModifiers.end()) return {};
    out += std::string(m->second) + "+";
  }
  const std::string_view key = parts.back();
  if (const auto k = std::find_if(kKeys.begin(), kKeys.end(), [&](const auto& e) { return e.first == key; });
      k != kKeys.end()) {
    return out + std::string(k->second);
  }
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
    return out + static_cast<char>(key[3] - 'A' + 'a');
  return {};
}

// How long the portal may take to answer a request: the desktop may ask the user first.
std::chrono::milliseconds answer_limit() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::fixed_wait(std::chrono::minutes(2)));
}

bool contains_all(const std::vector<std::string>& set, const std::vector<std::string>& of) {
  return std::all_of(of.begin(), of.end(),
                     [&](const std::string& s) { return std::find(set.begin(), set.end(), s) != set.end(); });
}

struct PortalShortcuts::State : std::enable_shared_from_this<State> {
  OnKey on_key;
  OnAvailable on_available;
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = g_cancellable_new();
  bool available = false;
  std::vector<std::string> wanted;
  std::vector<std::string> asked;    // the set last bound (or being bound): asked once, not again unless it grows
  std::vector<Host::HeldShortcut> held;  // the ones the desktop's answer named, with its trigger descriptions
  std::vector<std::string> binding;  // the set of the bind under way
  std::string session;               // the current session's path; empty: none
  unsigned generation = 0;           // a newer set makes the answers to older calls void
  unsigned tokens = 0;
  bool overdue = false;              // a request's answer did not come in time
  bool creating = false;             // a session is being made: its answer binds what is asked then
  guint idle = 0;
  guint activated = 0, deactivated = 0, closed = 0;  // the current session's signals
  std::vector<guint> requests;                       // the Response subscriptions still waiting
  std::vector<guint> timers;                         // their time limits

  ~State() {
    if (idle) g_source_remove(idle);
    for (guint id : timers) g_source_remove(id);
    g_cancellable_cancel(cancellable);
    g_object_unref(cancellable);
    if (connection) {
      for (guint id : requests) g_dbus_connection_signal_unsubscribe(connection, id);
      end_session();
      g_object_unref(connection);
    }
  }

  void unsubscribe_session() {
    for (guint* id : {&activated, &deactivated, &closed}) {
      if (*id) g_dbus_connection_signal_unsubscribe(connection, *id);
      *id = 0;
    }
  }

  void end_session() {
    unsubscribe_session();
    if (!session.empty())
      g_dbus_connection_call(connection, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
    session.clear();
    held.clear();
  }

  bool holds(std::string_view id) const {
    return std::any_of(held.begin(), held.end(), [&](const Host::HeldShortcut& h) { return h.accelerator == id; });
  }

  // Whether every shortcut asked for is held, or the answer is still awaited in time.
  bool holds_asked() const {
    if (!requests.empty() && !overdue) return true;
    return std::all_of(asked.begin(), asked.end(), [&](const std::string& id) { return holds(id); });
  }

  // What GLib callbacks hold: the state may be gone, or a newer set may have made the call void.
  struct Ref {
    std::weak_ptr<State> state;
    unsigned generation;
    guint subscription = 0;
    bool create = false;  // CreateSession's request (else BindShortcuts')
  };
  static std::shared_ptr<State> live(const Ref& r) {
    auto s = r.state.lock();
    return s && s->generation == r.generation ? s : nullptr;
  }

  // Listens for the Response of the request `token` names, then calls `method`.
  void request(const char* method, GVariant* parameters, const std::string& token, bool create) {
    auto* ref = new Ref{weak_from_this(), generation, 0, create};
    const std::string path = portal_object(connection, "request", token);
    ref->subscription = g_dbus_connection_signal_subscribe(
        connection, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, ref, [](gpointer data) { delete static_cast<Ref*>(data); });
    requests.push_back(ref->subscription);
    overdue = false;
    // A portal that never answers leaves the keys unheld: said once the limit has passed (a late answer still
    // counts).
    auto* timer_ref = new Ref{weak_from_this(), generation, ref->subscription, create};
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(answer_limit().count()), on_overdue, timer_ref,
        [](gpointer data) { delete static_cast<Ref*>(data); });
    timers.push_back(timer);
    auto* call_ref = new Ref{weak_from_this(), generation, ref->subscription, create};
    g_dbus_connection_call(connection, kPortalName, kPortalPath, kInterface, method, parameters,
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable, on_called,
                           call_ref);
  }

  static gboolean on_overdue(gpointer data) {
    const Ref& ref = *static_cast<Ref*>(data);
    auto s = ref.state.lock();
    if (!s) return G_SOURCE_REMOVE;
    std::erase(s->timers, g_source_get_id(g_main_current_source()));
    if (std::find(s->requests.begin(), s->requests.end(), ref.subscription) == s->requests.end())
      return G_SOURCE_REMOVE;
    s->overdue = true;
    base::log::warn(log_targets::host,
                    "shortcuts: the desktop's portal did not answer {} within {} s; the keys are not held, the "
                    "command-line actions still work",
                    ref.create ? "the session request" : "the shortcuts request",
                    std::chrono::duration_cast<std::chrono::seconds>(answer_limit()).count());
    return G_SOURCE_REMOVE;
  }

  // Ends the wait for a request's Response (once: the subscription's data goes with it).
  static void forget(GDBusConnection* connection, const Ref& ref) {
    auto s = ref.state.lock();
    if (!s) return;  // the state's end unsubscribed it already
    auto it = std::find(s->requests.begin(), s->requests.end(), ref.subscription);
    if (it == s->requests.end()) return;
    s->requests.erase(it);
    g_dbus_connection_signal_unsubscribe(connection, ref.subscription);
  }

  // The method's own reply: only a refusal matters (the answer comes as the Response).
  static void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ref> ref(static_cast<Ref*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
    const std::string message = error->message;
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (cancelled) return;
    forget(G_DBUS_CONNECTION(source), *ref);
    if (auto s = live(*ref)) {
      base::log::warn(log_targets::host, "shortcuts: the desktop's portal refused {}: {}",
                      ref->create ? "a session" : "the shortcuts", message);
      if (ref->create) {
        s->creating = false;
        s->unsubscribe_session();
        s->session.clear();
      }
    }
  }

  // The shortcuts the answer to a bind names, among those asked, with their trigger descriptions.
  void read_bound(GVariant* results) {
    held.clear();
    GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (!list) return;
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
      if (std::find(binding.begin(), binding.end(), id) != binding.end() && !holds(id)) {
        const gchar* trigger = nullptr;
        held.push_back({id, g_variant_lookup(properties, "trigger_description", "&s", &trigger) && trigger
                                ? trigger
                                : ""});
      }
      g_variant_unref(properties);
    }
    g_variant_unref(list);
  }

  static void on_response(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    const Ref ref = *static_cast<Ref*>(data);
    auto s = live(ref);
    if (s && !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      base::log::warn(log_targets::host, "shortcuts: the desktop's portal answered with {}, not an answer",
                      g_variant_get_type_string(parameters));
      return;  // still waiting for a proper one
    }
    forget(connection, ref);  // one answer per request
    if (!s) return;
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    if (ref.create) {
      s->creating = false;
      const gchar* handle = nullptr;
      if (response == 0 && g_variant_lookup(results, "session_handle", "&s", &handle) && handle) {
        if (s->session != handle) {
          // Its Closed comes from the session the portal named.
          base::log::warn(log_targets::host, "shortcuts: the desktop's portal named another session: {}", handle);
          s->session = handle;
          if (s->closed) g_dbus_connection_signal_unsubscribe(connection, s->closed);
          s->closed = s->subscribe_closed();
        }
        s->bind();
      } else {
        base::log::warn(log_targets::host, "shortcuts: the desktop's portal made no session (response {})", response);
        s->unsubscribe_session();
        s->session.clear();
      }
    } else if (response == 0) {
      s->read_bound(results);
      if (s->held.size() == s->binding.size()) {
        base::log::info(log_targets::host, "shortcuts: the desktop's portal holds {} shortcuts", s->held.size());
      } else {
        std::string missing;
        for (const auto& id : s->binding)
          if (!s->holds(id))
            missing += (missing.empty() ? "" : ", ") + id;
        base::log::warn(log_targets::host,
                        "shortcuts: the desktop's portal holds {} of the {} shortcuts asked (not {}); the "
                        "command-line actions still work",
                        s->held.size(), s->binding.size(), missing);
      }
      for (const auto& [id, trigger] : s->held)
        base::log::debug(log_targets::host, "shortcuts: {} is on {}", id, trigger.empty() ? "(not said)" : trigger);
    } else {
      s->held.clear();
      base::log::warn(log_targets::host, "shortcuts: the desktop did not bind the shortcuts (response {})", response);
    }
    if (results) g_variant_unref(results);
  }

  static void on_key_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                            GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
      base::log::warn(log_targets::host, "shortcuts: the desktop's portal sent {} with {}", signal,
                      g_variant_get_type_string(parameters));
      return;
    }
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    if (self->session != session) return;
    // Keys the desktop holds for the program, while the program wants them.
    if (!self->holds(id)) return;
    if (std::find(self->wanted.begin(), self->wanted.end(), id) == self->wanted.end()) return;
    const auto state = g_strcmp0(signal, "Activated") == 0 ? ShortcutState::pressed : ShortcutState::released;
    if (self->on_key) self->on_key(id, state);
  }

  // The desktop ended the session: its keys are no longer held. Not asked again on its own (that would put the
  // desktop's dialog up unasked); the command-line actions still work.
  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"))) {
      base::log::warn(log_targets::host, "shortcuts: the desktop's portal sent Closed with {}",
                      g_variant_get_type_string(parameters));
      return;
    }
    if (self->session != path) return;
    base::log::warn(log_targets::host,
                    "shortcuts: the desktop closed the shortcuts session; the keys are no longer held, the "
                    "command-line actions still work");
    self->unsubscribe_session();
    self->session.clear();
    self->held.clear();
  }

  guint subscribe_closed() {
    return g_dbus_connection_signal_subscribe(connection, kPortalName, "org.freedesktop.portal.Session", "Closed",
                                              session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this,
                                              nullptr);
  }

  // Makes a session for the wanted set; its Response leads to bind().
  void create_session() {
    const std::string token = "brunq" + std::to_string(++tokens);
    const std::string session_token = "brunq_session" + std::to_string(tokens);
    creating = true;
    session = portal_object(connection, "session", session_token);
    // Key reports of this session; it is named before it exists, so no press is missed.
    for (auto [id, name] : {std::pair{&activated, "Activated"}, std::pair{&deactivated, "Deactivated"}}) {
      // The session's handle is an object path, which a match on the first argument does not compare: the
      // handler does.
      *id = g_dbus_connection_signal_subscribe(connection, kPortalName, kInterface, name, kPortalPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_key_signal, this, nullptr);
    }
    closed = subscribe_closed();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token, true);
  }

  void bind() {
    binding = asked;
    const std::string token = "brunq" + std::to_string(++tokens);
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& accelerator : binding) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(accelerator.c_str()));
      if (auto trigger = portal_trigger(accelerator); !trigger.empty())
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&shortcuts, "(sa{sv})", accelerator.c_str(), &properties);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request("BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options), token,
            false);
  }

  // Asks the desktop only for a set it was not asked for yet: a set it was asked for (held, or refused in part by
  // the desktop or the user) stays as it is, and the session is kept while the program runs, as each bind may
  // put the desktop's shortcut settings up for the user. Keys the program no longer wants are ignored.
  void apply() {
    if (!available || wanted.empty() || contains_all(asked, wanted)) return;
    asked = wanted;
    if (creating) return;
    // The answers to earlier requests are void from here on: no longer awaited.
    for (guint id : requests) g_dbus_connection_signal_unsubscribe(connection, id);
    requests.clear();
    ++generation;
    if (session.empty() || activated == 0) {
      unsubscribe_session();
      create_session();
    } else {
      bind();
    }
  }
};

PortalShortcuts::PortalShortcuts(OnKey on_key, OnAvailable on_available) : state_(std::make_shared<State>()) {
  state_->on_key = std::move(on_key);
  state_->on_available = std::move(on_available);
  GError* error = nullptr;
  state_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!state_->connection) {
    base::log::info(log_targets::host, "shortcuts: no session bus for the desktop's portal: {}",
                    error ? error->message : "unknown");
    g_clear_error(&error);
    return;
  }
  // The interface is offered when its version property answers.
  auto* ref = new std::weak_ptr<State>(state_);
  g_dbus_connection_call(
      state_->connection, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      state_->cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::weak_ptr<State>> ref(static_cast<std::weak_ptr<State>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto s = ref->lock();
        if (!reply) {
          if (s) base::log::info(log_targets::host, "shortcuts: the desktop offers no shortcut portal: {}", error->message);
          g_clear_error(&error);
          return;
        }
        g_variant_unref(reply);
        if (!s) return;
        s->available = true;
        base::log::info(log_targets::host, "shortcuts: through the desktop's GlobalShortcuts portal");
        if (s->on_available) s->on_available();
        s->apply();
      },
      ref);
}

PortalShortcuts::~PortalShortcuts() = default;

bool PortalShortcuts::available() const { return state_->available; }

void PortalShortcuts::set_shortcuts(std::vector<std::string> accelerators) {
  state_->wanted = std::move(accelerators);
  if (state_->idle) return;
  auto* ref = new std::weak_ptr<State>(state_);
  state_->idle = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto s = static_cast<std::weak_ptr<State>*>(data)->lock()) {
          s->idle = 0;
          s->apply();
        }
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
}

std::vector<std::string> PortalShortcuts::bound() const {
  std::vector<std::string> ids;
  for (const auto& h : state_->held) ids.push_back(h.accelerator);
  return ids;
}

bool PortalShortcuts::holds_asked() const { return state_->holds_asked(); }

std::vector<Host::HeldShortcut> PortalShortcuts::held() const { return state_->held; }

}  // namespace brunq::host::gtk
