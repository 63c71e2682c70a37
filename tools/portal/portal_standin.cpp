/*
 * Answers screenshot and global-shortcut portal calls on a D-Bus bus, from a thread with its own
 * GMainContext and connection. A method call gets its reply first, carrying a request path; an
 * idle source on the same thread then sends the Response signal to that path. Calls and bindings
 * are recorded under one mutex, and a condition variable wakes those who wait for them. The list
 * of open sessions has no lock because only the loop thread touches it. Public methods therefore
 * either copy state under the mutex or post an idle source to that thread. Destruction stops and
 * joins the thread before the connection is closed.
 */
#include "portal/portal_standin.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace brunq::portal {

namespace {

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// GDBus checks incoming calls against this text before it runs a handler, so on_call can unpack
// the "(sa{sv})" arguments without testing their types.
constexpr const char* kScreenshotXml = R"(<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The xml delimiter is needed: signatures such as "a(sa{sv})" are followed by a quote, and that
// pair of characters would end a plain R"( string early.
constexpr const char* kShortcutsXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kSessionXml = R"(<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";

// The Request object's path for a call: the caller's unique name without ':' and with '_' for '.', and its
// handle_token (or a token of ours when it gave none).
std::string object_path(const std::string& kind, const std::string& sender, const std::string& token) {
  // For sender ":1.42", kind "request" and token "t3" the result is
  // "/org/freedesktop/portal/desktop/request/1_42/t3". Dots have to go because an object path
  // element allows only letters, digits and underscores.
  std::string s = sender.starts_with(':') ? sender.substr(1) : sender;
  for (char& c : s)
    if (c == '.') c = '_';
  return std::string(kObjectPath) + "/" + kind + "/" + s + "/" + token;
}

std::string request_path(const std::string& sender, const std::string& token) {
  return object_path("request", sender, token);
}

// The interface of an introspection text; none (and `failure` set) when it does not parse.
GDBusNodeInfo* parse_node(const char* xml, std::string& failure) {
  // The caller owns the returned node and must unref it.
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
  if (!info) {
    failure = error->message;
    g_clear_error(&error);
  }
  return info;
}

}  // namespace

// Callbacks and idle sources hold raw pointers to this object. They stay valid because
// PortalStandin's destructor joins the thread before it lets go of the state.
struct PortalStandin::State {
  Options options;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  std::thread thread;

  // Guards failure, calls, bindings, counter and sessions_made, and the answer choices in options
  // that can change while serving. It is not recursive, so next_count() must not be called with it
  // held.
  mutable std::mutex mutex;
  // One condition for both calls and bindings. Each waiter tests its own count again on waking, so
  // a notification meant for the other does no harm.
  mutable std::condition_variable changed;
  std::string failure;
  std::vector<ScreenshotCall> calls;
  std::vector<Binding> bindings;
  // Shared by made-up tokens and picture numbers, so picture names can skip. A first Screenshot
  // call without a handle_token takes 1 for "t1" and its picture becomes Screenshot-2.png; with a
  // token it would be Screenshot-1.png.
  unsigned counter = 0;
  // Kept for the whole run, since each CreateSession registers its object from this node's first
  // interface.
  GDBusNodeInfo* session_info = nullptr;
  std::vector<std::pair<std::string, guint>> sessions;  // open sessions' handles and their objects' ids (loop thread)
  std::size_t sessions_made = 0;

  // A failed start leaves some of these null, hence the tests.
  ~State() {
    if (session_info) g_dbus_node_info_unref(session_info);
    if (connection) g_object_unref(connection);
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // The answer to a pending call, made after its reply went out.
  struct Pending {
    State* state;
    ScreenshotCall call;
  };

  // Runs once on the loop thread for each Screenshot call and owns `pending`. Taking the picture
  // blocks the loop, so other calls wait until it is done, but the mutex is free meanwhile and
  // readers in other threads are not held up.
  static gboolean answer(gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    State& s = *pending->state;
    ScreenshotCall& call = pending->call;
    Answer answer;
    unsigned number;
    {
      // The choice is made here, not when the call arrived, so a set_screenshot_answers() that
      // gets in between still counts for this call.
      std::lock_guard lock(s.mutex);
      answer = call.interactive ? s.options.interactive : s.options.non_interactive;
      number = ++s.counter;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // The portal's response codes: 0 is success, 1 is cancelled by the user, 2 is ended in some
    // other way.
    call.response = answer == Answer::picture ? 0 : answer == Answer::cancelled ? 1 : 2;
    if (answer == Answer::picture) {
      // A configured answer_file is handed out as it stands: the test below short-circuits and
      // grim is not run. Otherwise each picture gets a numbered name, so earlier ones are not
      // overwritten within a run.
      const auto file = s.options.answer_file.empty()
                            ? s.options.pictures / ("Screenshot-" + std::to_string(number) + ".png")
                            : s.options.answer_file;
      if (!s.options.answer_file.empty() || s.take_picture(file)) {
        GFile* g = g_file_new_for_path(file.c_str());
        char* uri = g_file_get_uri(g);
        call.uri = uri;
        g_free(uri);
        g_object_unref(g);
        g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(call.uri.c_str()));
      } else {
        // A failed picture becomes an "ended" answer without a uri. Changing call.response itself
        // keeps the recorded call equal to what the caller is sent.
        call.response = 2;
      }
    }
    // Recorded before it is answered: a caller that has its answer finds the call here.
    {
      std::lock_guard lock(s.mutex);
      s.calls.push_back(call);
    }
    s.changed.notify_all();
    // Addressed to the caller alone, not broadcast. g_variant_new takes over the builder's
    // contents, so `results` needs no clearing, and with no uri added it goes out as an empty
    // dictionary.
    g_dbus_connection_emit_signal(s.connection, call.sender.c_str(), call.handle.c_str(), kRequestInterface,
                                  "Response", g_variant_new("(ua{sv})", call.response, &results), nullptr);
    g_dbus_connection_flush_sync(s.connection, nullptr, nullptr);
    delete pending;
    return G_SOURCE_REMOVE;
  }

  // grim's picture of the whole output into `file`.
  bool take_picture(const std::filesystem::path& file) {
    // A private copy of the environment, so the overrides reach the child process and not this
    // one. g_environ_setenv may move the array, which is why its result is assigned back.
    gchar** env = g_get_environ();
    for (const auto& entry : options.grim_environment) {
      // Splits at the first '=', so "A=b=c" sets A to "b=c". An entry without '=' is passed over.
      const auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env = g_environ_setenv(env, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), TRUE);
    }
    // argv needs a writable pointer; this string owns the characters until the spawn has returned.
    std::string path = file.string();
    gchar* argv[] = {const_cast<gchar*>("grim"), path.data(), nullptr};
    gint status = -1;
    const gboolean spawned = g_spawn_sync(nullptr, argv, env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                          nullptr, &status, nullptr);
    g_strfreev(env);
    // The status means something only if the process started, so `spawned` is tested first. A
    // non-zero exit or death by a signal counts as no picture.
    return spawned && g_spawn_check_wait_status(status, nullptr);
  }

  // Runs on the loop thread. It only unpacks the call, replies with the handle and queues
  // answer(), so the caller is told the request path before a Response is sent on it.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "Screenshot") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const gchar* parent = nullptr;
    GVariant* opts = nullptr;
    // "&s" borrows from `parameters` and must not be freed; "@a{sv}" returns a reference of our
    // own, dropped below.
    g_variant_get(parameters, "(&s@a{sv})", &parent, &opts);
    auto* pending = new Pending{s, {}};
    pending->call.sender = sender;
    pending->call.parent_window = parent;
    gboolean flag = FALSE;
    // A missing key, or one that is not a boolean, makes the lookup fail and leaves the field at
    // its initial value.
    if (g_variant_lookup(opts, "interactive", "b", &flag)) pending->call.interactive = flag;
    flag = FALSE;
    if (g_variant_lookup(opts, "modal", "b", &flag)) pending->call.modal = flag;
    const gchar* token = nullptr;
    std::string own_token;
    // A token found here points into `opts`, and one of ours into own_token, so the handle has to
    // be built before `opts` is released.
    if (!g_variant_lookup(opts, "handle_token", "&s", &token)) {
      std::lock_guard lock(s->mutex);
      own_token = "t" + std::to_string(++s->counter);
      token = own_token.c_str();
    }
    pending->call.handle = request_path(sender, token);
    g_variant_unref(opts);
    // This also gives up the invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", pending->call.handle.c_str()));
    // Attached by hand because g_idle_add would use the process's default context, which this
    // thread does not run. Once attached, the context holds its own reference and ours can go.
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, answer, pending, nullptr);
    g_source_attach(idle, s->context);
    g_source_unref(idle);
  }

  // Sends a Request's Response to `sender` after the method's reply went out.
  void respond_later(const std::string& sender, const std::string& handle, guint32 response, GVariant* results) {
    struct Later {
      State* state;
      std::string sender, handle;
      guint32 response;
      GVariant* results;
    };
    // `results` may arrive floating. Sinking it gives Later a firm reference that lives until the
    // idle callback has sent the signal and unrefs it.
    auto* later = new Later{this, sender, handle, response, g_variant_ref_sink(results)};
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Later*>(data);
          g_dbus_connection_emit_signal(l->state->connection, l->sender.c_str(), l->handle.c_str(),
                                        kRequestInterface, "Response", g_variant_new("(u@a{sv})", l->response, l->results),
                                        nullptr);
          g_dbus_connection_flush_sync(l->state->connection, nullptr, nullptr);
          g_variant_unref(l->results);
          delete l;
          return G_SOURCE_REMOVE;
        },
        later, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
  }

  // The client closes its own session. The object is withdrawn and its bindings are marked, but no
  // Closed signal is sent; that is left to close_session().
  static void on_session_call(GDBusConnection* c, const gchar*, const gchar* path, const gchar*, const gchar* method,
                              GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "Close") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    for (auto it = s->sessions.begin(); it != s->sessions.end(); ++it) {
      if (it->first != path) continue;
      g_dbus_connection_unregister_object(c, it->second);
      // Erasing invalidates the iterator, so the loop has to end here.
      s->sessions.erase(it);
      break;
    }
    {
      std::lock_guard lock(s->mutex);
      // Marked and not removed: bindings() still lists them and counts stay steady, while press()
      // passes them over. There is no early exit because one session may have been bound several
      // times.
      for (auto& b : s->bindings)
        if (b.session == path) b.closed = true;
    }
    s->changed.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_shortcuts_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                                const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                gpointer data) {
    auto* s = static_cast<State*>(data);
    // The method called takes over the invocation and sends the reply itself.
    if (g_strcmp0(method, "CreateSession") == 0) return s->create_session(c, sender, parameters, invocation);
    if (g_strcmp0(method, "BindShortcuts") == 0) return s->bind_shortcuts(sender, parameters, invocation);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  // A number for the tokens a caller left out.
  std::string next_count() {
    std::lock_guard lock(mutex);
    return std::to_string(++counter);
  }

  // CreateSession: a Session object exported for the caller; its path in the Response.
  void create_session(GDBusConnection* c, const gchar* sender, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    GVariant* opts = nullptr;
    g_variant_get(parameters, "(@a{sv})", &opts);
    const gchar* token = nullptr;
    const gchar* session_token = nullptr;
    // One number serves both fallback tokens: 5 gives "t5" for the request and "s5" for the
    // session. It is used up even when the caller names both.
    const std::string count = next_count();
    const std::string handle_token = "t" + count, own_session = "s" + count;
    if (!g_variant_lookup(opts, "handle_token", "&s", &token)) token = handle_token.c_str();
    if (!g_variant_lookup(opts, "session_handle_token", "&s", &session_token)) session_token = own_session.c_str();
    // Both paths are built while `opts` is alive, since the tokens may point into it.
    const std::string handle = request_path(sender, token);
    const std::string session = object_path("session", sender, session_token);
    g_variant_unref(opts);
    static const GDBusInterfaceVTable session_vtable = {on_session_call, nullptr, nullptr, {}};
    // Returns 0 when the path is already exported, for instance when a caller reuses a
    // session_handle_token whose session is still open. The session is then not listed and the
    // Response carries 2.
    const guint id = g_dbus_connection_register_object(c, session.c_str(), session_info->interfaces[0],
                                                       &session_vtable, this, nullptr, nullptr);
    if (id) sessions.emplace_back(session, id);
    {
      std::lock_guard lock(mutex);
      // A running total, which closing a session does not lower.
      ++sessions_made;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    respond_later(sender, handle, id ? 0 : 2, g_variant_builder_end(&results));
  }

  // The shortcuts of a BindShortcuts call into `binding`, and as the Response lists them (bound as preferred).
  static GVariant* bound_shortcuts(GVariant* list, Binding& binding, BindAnswer answer) {
    // `binding` receives every shortcut whatever the answer is. The returned list holds them only
    // for as_asked; any other answer yields an empty array, as if nothing had been bound.
    GVariantBuilder bound;
    g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    // g_variant_iter_next hands over a new `props` reference on each round, so each is dropped at
    // the end of the body. `id` is borrowed from `list`.
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      Binding::Shortcut shortcut{id, {}, {}};
      const gchar* text = nullptr;
      // An absent key leaves the string empty, and the Response then carries an empty text for it.
      if (g_variant_lookup(props, "description", "&s", &text)) shortcut.description = text;
      if (g_variant_lookup(props, "preferred_trigger", "&s", &text)) shortcut.preferred_trigger = text;
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&out, "{sv}", "description", g_variant_new_string(shortcut.description.c_str()));
      g_variant_builder_add(&out, "{sv}", "trigger_description",
                            g_variant_new_string(shortcut.preferred_trigger.c_str()));
      // Adding `out` to the list uses up its contents. When it is not added it must be cleared, or
      // the entries it holds would leak.
      if (answer == BindAnswer::as_asked)
        g_variant_builder_add(&bound, "(sa{sv})", id, &out);
      else
        g_variant_builder_clear(&out);
      binding.shortcuts.push_back(std::move(shortcut));
      g_variant_unref(props);
    }
    return g_variant_builder_end(&bound);
  }

  // BindShortcuts: kept for the test when the session is one of ours, refused otherwise.
  void bind_shortcuts(const gchar* sender, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar* session = nullptr;
    GVariant* list = nullptr;
    const gchar* parent = nullptr;
    GVariant* opts = nullptr;
    // `session` and `parent` are borrowed from `parameters`; `list` and `opts` are references to
    // be dropped.
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &list, &parent, &opts);
    const gchar* token = nullptr;
    const std::string own_token = "t" + next_count();
    if (!g_variant_lookup(opts, "handle_token", "&s", &token)) token = own_token.c_str();
    const std::string handle = request_path(sender, token);
    Binding binding{session, sender, {}, false};
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    BindAnswer answer;
    {
      // Read once, so the list in the Response and the later decision to stay silent rest on the
      // same value.
      std::lock_guard lock(mutex);
      answer = options.bind;
    }
    g_variant_builder_add(&results, "{sv}", "shortcuts", bound_shortcuts(list, binding, answer));
    g_variant_unref(list);
    g_variant_unref(opts);
    // No lock is needed, as this runs on the loop thread like everything else that touches
    // `sessions`. A session that has been closed is no longer in the list and counts as unknown.
    const bool known = std::any_of(sessions.begin(), sessions.end(),
                                   [&](const auto& e) { return e.first == binding.session; });
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    // Recorded before the Response is queued, so a client that has its answer can be found through
    // bindings(). `binding` is moved from here and must not be read below.
    if (known) {
      std::lock_guard lock(mutex);
      bindings.push_back(std::move(binding));
    }
    changed.notify_all();
    GVariant* answered = g_variant_builder_end(&results);
    // The caller got its handle but will hear nothing more on it. The unsent value is still
    // floating, so it is sunk and then released to free it. An unknown session is refused with 2
    // even under `never`.
    if (answer == BindAnswer::never && known) {
      g_variant_unref(g_variant_ref_sink(answered));
      return;
    }
    respond_later(sender, handle, known ? 0 : 2, answered);
  }

  static GVariant* on_get_shortcuts(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                    GError** error, gpointer) {
    if (g_strcmp0(property, "version") == 0) return g_variant_new_uint32(1);
    // GDBus expects an error to be set whenever a property getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer) {
    if (g_strcmp0(property, "version") == 0) return g_variant_new_uint32(2);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Exports the first interface of `xml` at the portal's path; the failure's text, empty when it is served.
  std::string export_interface(const char* xml, const GDBusInterfaceVTable& vtable) {
    std::string failed;
    GDBusNodeInfo* info = parse_node(xml, failed);
    if (!info) return failed;
    GError* error = nullptr;
    // Zero means failure, with `error` set. The handlers get this State as their user data.
    const guint id = g_dbus_connection_register_object(connection, kObjectPath, info->interfaces[0], &vtable, this,
                                                       nullptr, &error);
    // The registration keeps its own reference to the interface, so the node can be released
    // whether or not it succeeded.
    g_dbus_node_info_unref(info);
    if (id != 0) return {};
    failed = error->message;
    g_clear_error(&error);
    return failed;
  }

  // On the stand-in's thread: connects, exports the interfaces, owns the name; the failure's text, empty when
  // it serves.
  std::string serve() {
    GError* error = nullptr;
    // A private connection, not the process's shared bus connection, so it can be closed at the
    // end without cutting off others. The message-bus flag makes GLib say Hello to the bus, which
    // gives the connection its unique name.
    connection = g_dbus_connection_new_for_address_sync(
        options.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
      std::string text = error ? error->message : "no connection";
      g_clear_error(&error);
      return "could not reach the bus: " + text;
    }
    // Interfaces are exported before the name is requested: a client that starts when the name
    // appears must find the objects in place.
    if (options.screenshot) {
      static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
      if (std::string failed = export_interface(kScreenshotXml, vtable); !failed.empty()) return failed;
    }
    if (options.global_shortcuts) {
      std::string failed;
      // Parsed now, although no session exists yet, so that a bad text fails the start and not a
      // later CreateSession.
      session_info = parse_node(kSessionXml, failed);
      if (!session_info) return failed;
      static const GDBusInterfaceVTable vtable = {on_shortcuts_call, on_get_shortcuts, nullptr, {}};
      if (failed = export_interface(kShortcutsXml, vtable); !failed.empty()) return failed;
    }
    // Waits at most 10000 ms for the bus. Without queueing, a name that is taken is reported at
    // once and not granted at some later time.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
      std::string text = error->message;
      g_clear_error(&error);
      return "RequestName: " + text;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means this connection is now the name's primary owner; any other result counts as a failed
    // start.
    if (result != 1) return "another process owns " + std::string(kBusName);
    return {};
  }
};

// Blocks until the new thread has reported how serve() went. A failure does not throw; it is kept
// as text for ok() and failure().
PortalStandin::PortalStandin(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (!s.options.pictures.empty()) {
    std::error_code ec;
    // The error_code form does not throw, so a directory that cannot be made does not stop the
    // start.
    std::filesystem::create_directories(s.options.pictures, ec);
  }
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::promise<std::string> started;
  auto result = started.get_future();
  s.thread = std::thread([&s, &started] {
    // Must come before serve(): GDBus delivers method calls to the context that was the thread's
    // default when the object was registered.
    g_main_context_push_thread_default(s.context);
    started.set_value(s.serve());
    // Runs after a failed serve() too, so the destructor can stop the thread in the same way in
    // both cases.
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  std::string failure = result.get();
  std::lock_guard lock(s.mutex);
  s.failure = std::move(failure);
}

PortalStandin::~PortalStandin() {
  State& s = *state_;
  // Stopped from inside its own loop, so a quit before the loop runs is not lost.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      s.loop, nullptr);
  g_source_attach(quit, s.context);
  g_source_unref(quit);
  // From here on no callback can run, so the connection can be closed and the state released.
  if (s.thread.joinable()) s.thread.join();
  if (s.connection) g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
}

bool PortalStandin::ok() const { return failure().empty(); }

std::string PortalStandin::failure() const {
  std::lock_guard lock(state_->mutex);
  return state_->failure;
}

std::vector<PortalStandin::ScreenshotCall> PortalStandin::screenshot_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

// `count` is the total since the start, not the number of new calls: after two calls, waiting for
// the next one takes 3. Returns at once if the total is already reached, and false when `limit`
// runs out first.
bool PortalStandin::wait_for_screenshot_calls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= count; });
}

std::vector<PortalStandin::Binding> PortalStandin::bindings() const {
  std::lock_guard lock(state_->mutex);
  return state_->bindings;
}

// Closed bindings count as well, since they stay in the list.
bool PortalStandin::wait_for_bindings(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->bindings.size() >= count; });
}

// Searches from the newest binding back, so an id bound again in a later session goes to that
// session. True means the signals were queued, not that the client has received them; false means
// no open binding has the id.
bool PortalStandin::press(const std::string& id) {
  Binding binding;
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find_if(state_->bindings.rbegin(), state_->bindings.rend(), [&](const Binding& b) {
      return !b.closed && std::any_of(b.shortcuts.begin(), b.shortcuts.end(),
                                      [&](const Binding::Shortcut& s) { return s.id == id; });
    });
    if (it == state_->bindings.rend()) return false;
    // Copied so that the lock can be dropped and the signals do not depend on an entry in a vector
    // that may be reallocated.
    binding = *it;
  }
  struct Press {
    State* state;
    std::string sender, session, id;
  };
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        // Takes ownership, so the data is freed when this one-shot callback returns.
        std::unique_ptr<Press> p(static_cast<Press*>(data));
        // Microseconds to milliseconds: 1700000000000000 becomes 1700000000000. Both signals carry
        // the same time.
        const auto now = static_cast<guint64>(g_get_real_time() / 1000);
        // Press, then release. The builder is set up anew on each round because g_variant_new uses
        // it up.
        for (const char* signal : {"Activated", "Deactivated"}) {
          GVariantBuilder options;
          g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
          g_dbus_connection_emit_signal(p->state->connection, p->sender.c_str(), kObjectPath, kShortcutsInterface,
                                        signal,
                                        g_variant_new("(osta{sv})", p->session.c_str(), p->id.c_str(), now, &options),
                                        nullptr);
        }
        g_dbus_connection_flush_sync(p->state->connection, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      new Press{state_.get(), binding.sender, binding.session, id}, nullptr);
  g_source_attach(idle, state_->context);
  g_source_unref(idle);
  return true;
}

std::size_t PortalStandin::sessions_made() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions_made;
}

// Closes the newest open session from the portal's side and waits for the result. It must not be
// called on the loop thread, which would then wait for a callback that only it can run.
bool PortalStandin::close_session() {
  std::promise<bool> done;
  auto closed = done.get_future();
  struct Close {
    State* state;
    std::promise<bool>* done;
  };
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Close> c(static_cast<Close*>(data));
        State& s = *c->state;
        if (s.sessions.empty()) {
          c->done->set_value(false);
          return G_SOURCE_REMOVE;
        }
        // Copied by value, because pop_back() destroys the element.
        const auto [path, id] = s.sessions.back();
        s.sessions.pop_back();
        g_dbus_connection_unregister_object(s.connection, id);
        // The client's name is known only through its bindings. A session that was never bound
        // leaves this empty, and Closed is then sent without a destination, as a broadcast.
        std::string owner;
        {
          std::lock_guard lock(s.mutex);
          for (auto& b : s.bindings)
            if (b.session == path) {
              b.closed = true;
              owner = b.sender;
            }
        }
        GVariantBuilder details;
        g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
        g_dbus_connection_emit_signal(s.connection, owner.empty() ? nullptr : owner.c_str(), path.c_str(),
                                      "org.freedesktop.portal.Session", "Closed", g_variant_new("(a{sv})", &details),
                                      nullptr);
        g_dbus_connection_flush_sync(s.connection, nullptr, nullptr);
        s.changed.notify_all();
        c->done->set_value(true);
        return G_SOURCE_REMOVE;
      },
      new Close{state_.get(), &done}, nullptr);
  g_source_attach(idle, state_->context);
  g_source_unref(idle);
  return closed.get();
}

// Takes effect for answers not yet chosen. A call that answer() is already handling keeps the
// choice it read.
void PortalStandin::set_screenshot_answers(Answer non_interactive, Answer interactive) {
  std::lock_guard lock(state_->mutex);
  state_->options.non_interactive = non_interactive;
  state_->options.interactive = interactive;
}

}  // namespace brunq::portal
