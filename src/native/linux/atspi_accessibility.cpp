#include "native/linux/atspi_accessibility.h"

#include "native/linux/x11_desktop_windows.h"

#include <atspi/atspi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

namespace brunq::native::atspi {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

// Takes a GError (and frees it): its message, or none when there was no error.
std::optional<std::string> take_error(GError*& error) {
  if (!error) return std::nullopt;
  std::string message = error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

std::string take_string(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// libatspi keeps one connection per process: one session at a time uses it. A session holds the gate open
// for its life; the next connect waits a few seconds for it.
class SessionGate {
 public:
  bool enter(std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_for(lock, wait, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
};
SessionGate g_sessions;

// libatspi is not thread-safe: every call into it, from a session's thread or a frame listing on another, holds
// this lock (recursive: a session's thread lists frames too).
std::recursive_mutex g_library;
using LibraryLock = std::lock_guard<std::recursive_mutex>;

// The main context libatspi dispatches on: a private one, drained by the session's thread, so that nothing
// of the library runs on the toolkit's main loop and the bus's signals do not pile up.
GMainContext* atspi_context() {
  static GMainContext* const context = g_main_context_new();
  return context;
}

void drain_events() {
  while (g_main_context_iteration(atspi_context(), FALSE)) {
  }
}

// Sets the library up on first use (g_library held); why not, when it cannot be.
std::optional<std::string> initialise() {
  if (!atspi_is_initialized()) {
    // Looked up first: a failed initialisation would leave the library marked initialised without a bus.
    if (!atspi_get_a11y_bus()) return "accessibility: no accessibility bus";
    if (const int status = atspi_init(); status != 0 && status != 1)
      return "accessibility: initialisation failed (" + std::to_string(status) + ")";
  }
  atspi_set_main_context(atspi_context());
  return std::nullopt;
}

// Whether a session bus can be reached without starting one: libdbus would launch a bus of its own for a
// process that names none.
bool session_bus_named() {
  for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
    if (const char* value = std::getenv(name); value && *value) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

std::optional<std::string> name_of(AtspiAccessible* obj, bool live) {
  if (live) atspi_accessible_clear_cache(obj);
  GError* error = nullptr;
  gchar* name = atspi_accessible_get_name(obj, &error);
  if (take_error(error)) {
    g_free(name);
    return std::nullopt;
  }
  return take_string(name);
}

std::string class_attribute(AtspiAccessible* obj) {
  GError* error = nullptr;
  GHashTable* attributes = atspi_accessible_get_attributes(obj, &error);
  take_error(error);
  if (!attributes) return {};
  const auto* value = static_cast<const gchar*>(g_hash_table_lookup(attributes, "class"));
  std::string out = value ? value : "";
  g_hash_table_unref(attributes);
  return out;
}

ElementSnapshot describe(AtspiAccessible* obj, unsigned depth) {
  ElementSnapshot node;
  GError* error = nullptr;
  const AtspiRole role = atspi_accessible_get_role(obj, &error);
  if (!take_error(error)) node.control_type = control_type_for_role(role);
  node.name = name_of(obj, false).value_or("");
  node.class_name = class_attribute(obj);
  if (depth > kMaxSnapshotDepth) return node;
  const gint count = atspi_accessible_get_child_count(obj, &error);
  if (take_error(error)) return node;
  for (gint i = 0; i < count; ++i) {
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(obj, i, &error));
    if (take_error(error) || !child) continue;
    node.children.push_back(describe(child.get(), depth + 1));
  }
  return node;
}

// The descendants of `root` matching the rule, in tree order; empty when the search fails. `count` 0: all.
std::vector<Ref<AtspiAccessible>> find_matches(AtspiAccessible* root, AtspiMatchRule* rule, gint count) {
  std::vector<Ref<AtspiAccessible>> out;
  Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(root));
  if (!collection) return out;
  GError* error = nullptr;
  GArray* matches = atspi_collection_get_matches(collection.get(), rule, ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                 count, TRUE, &error);
  take_error(error);
  if (!matches) return out;
  for (guint i = 0; i < matches->len; ++i) out.emplace_back(g_array_index(matches, AtspiAccessible*, i));
  g_array_free(matches, TRUE);
  return out;
}

Ref<AtspiMatchRule> rule_for_roles(std::initializer_list<AtspiRole> roles, GHashTable* attributes,
                                  AtspiCollectionMatchType role_match) {
  GArray* role_array = g_array_new(FALSE, FALSE, sizeof(AtspiRole));
  for (AtspiRole r : roles) g_array_append_val(role_array, r);
  Ref<AtspiMatchRule> rule(atspi_match_rule_new(nullptr, ATSPI_Collection_MATCH_NONE, attributes,
                                                ATSPI_Collection_MATCH_ALL, role_array, role_match, nullptr,
                                                ATSPI_Collection_MATCH_NONE, FALSE));
  g_array_free(role_array, TRUE);
  return rule;
}

Ref<AtspiAccessible> find_main_landmark(AtspiAccessible* frame) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<gchar*>("xml-roles"), const_cast<gchar*>("main"));
  auto rule = rule_for_roles({ATSPI_ROLE_LANDMARK}, attributes, ATSPI_Collection_MATCH_ANY);
  g_hash_table_unref(attributes);
  if (!rule) return nullptr;
  auto found = find_matches(frame, rule.get(), 1);
  if (found.empty()) return nullptr;
  return std::move(found.front());
}

class AtspiElement final : public AccessibleElement {
 public:
  explicit AtspiElement(Ref<AtspiAccessible> obj) : obj_(std::move(obj)) {}
  ~AtspiElement() override {
    LibraryLock lock(g_library);
    obj_.reset();
  }
  std::optional<std::string> current_name() override {
    LibraryLock lock(g_library);
    drain_events();
    return name_of(obj_.get(), true);
  }

 private:
  Ref<AtspiAccessible> obj_;
};

class AtspiWindow final : public AccessibleWindow {
 public:
  AtspiWindow(Ref<AtspiAccessible> frame, Ref<AtspiAccessible> main)
      : frame_(std::move(frame)), main_(std::move(main)) {}
  ~AtspiWindow() override {
    LibraryLock lock(g_library);
    main_.reset();
    frame_.reset();
  }

  std::optional<ElementSnapshot> snapshot_main() override {
    LibraryLock lock(g_library);
    drain_events();
    // Fresh reads for the whole subtree: the library's cache follows the page only through the events.
    atspi_accessible_clear_cache(main_.get());
    GError* error = nullptr;
    atspi_accessible_get_role(main_.get(), &error);
    if (take_error(error)) return std::nullopt;  // the landmark or its application has gone
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(main_.get()));
    if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT)) return std::nullopt;
    return describe(main_.get(), 0);
  }

  std::vector<std::unique_ptr<AccessibleElement>> find_buttons() override {
    std::vector<std::unique_ptr<AccessibleElement>> out;
    LibraryLock lock(g_library);
    drain_events();
    auto rule = rule_for_roles({ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_TOGGLE_BUTTON}, nullptr,
                               ATSPI_Collection_MATCH_ANY);
    if (!rule) return out;
    for (auto& b : find_matches(frame_.get(), rule.get(), 0)) {
      out.push_back(std::make_unique<AtspiElement>(std::move(b)));
    }
    return out;
  }

 private:
  Ref<AtspiAccessible> frame_;
  Ref<AtspiAccessible> main_;
};

class AtspiSession final : public AccessibilitySession {
 public:
  AtspiSession() = default;
  AtspiSession(const AtspiSession&) = delete;
  AtspiSession& operator=(const AtspiSession&) = delete;
  ~AtspiSession() override { g_sessions.leave(); }

  std::unique_ptr<AccessibleWindow> open_window(const TopLevelWindow& window) override {
    LibraryLock lock(g_library);
    drain_events();
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
    if (take_error(error)) return nullptr;
    for (gint i = 0; i < apps; ++i) {
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
      if (take_error(error) || !app) continue;
      const guint pid = atspi_accessible_get_process_id(app.get(), &error);
      if (take_error(error) || pid != window.pid) continue;
      const gint frames = atspi_accessible_get_child_count(app.get(), &error);
      if (take_error(error)) continue;
      for (gint f = 0; f < frames; ++f) {
        Ref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.get(), f, &error));
        if (take_error(error) || !frame) continue;
        if (name_of(frame.get(), true) != window.title) continue;
        if (auto main = find_main_landmark(frame.get())) {
          return std::make_unique<AtspiWindow>(std::move(frame), std::move(main));
        }
      }
    }
    return nullptr;
  }
};

}  // namespace

std::vector<TopLevelWindow> application_frames() {
  std::vector<TopLevelWindow> out;
  if (!session_bus_named()) return out;
  LibraryLock lock(g_library);
  if (initialise()) return out;
  drain_events();
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return out;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop.get(), &error);
  if (take_error(error)) return out;
  for (gint i = 0; i < apps; ++i) {
    Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
    if (take_error(error) || !app) continue;
    const guint pid = atspi_accessible_get_process_id(app.get(), &error);
    if (take_error(error) || pid == 0) continue;
    const gint frames = atspi_accessible_get_child_count(app.get(), &error);
    if (take_error(error)) continue;
    for (gint f = 0; f < frames; ++f) {
      Ref<AtspiAccessible> frame(atspi_accessible_get_child_at_index(app.get(), f, &error));
      if (take_error(error) || !frame) continue;
      // Shown, or minimised (still visible to the toolkit), as the X11 list counts windows.
      Ref<AtspiStateSet> states(atspi_accessible_get_state_set(frame.get()));
      if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_VISIBLE) ||
          atspi_state_set_contains(states.get(), ATSPI_STATE_DEFUNCT))
        continue;
      auto title = name_of(frame.get(), true);
      if (!title || title->empty()) continue;
      out.push_back(TopLevelWindow{0, pid, cut_window_title(*title)});
    }
  }
  return out;
}

std::string_view control_type_for_role(int role) {
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_HEADING:
      return "Text";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_PUSH_BUTTON_MENU:
      return "Button";
    case ATSPI_ROLE_COMBO_BOX:
      return "ComboBox";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return "MenuItem";
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_LANDMARK:
    case ATSPI_ROLE_GROUPING:
      return "Group";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "Document";
    case ATSPI_ROLE_LINK:
      return "Hyperlink";
    case ATSPI_ROLE_IMAGE:
      return "Image";
    case ATSPI_ROLE_LIST:
      return "List";
    case ATSPI_ROLE_LIST_ITEM:
      return "ListItem";
    case ATSPI_ROLE_ENTRY:
      return "Edit";
    default:
      return "Custom";
  }
}

std::expected<std::unique_ptr<AccessibilitySession>, NativeError> AtspiAccessibility::connect() {
  using namespace std::chrono_literals;
  if (!g_sessions.enter(5s)) {
    return std::unexpected(NativeError::audio("accessibility: another reader holds the connection"));
  }
  // Until a session takes it over, every failure below gives the gate back.
  std::unique_ptr<SessionGate, void (*)(SessionGate*)> gate(&g_sessions, [](SessionGate* g) { g->leave(); });
  LibraryLock lock(g_library);
  if (auto failed = initialise()) return std::unexpected(NativeError::audio(std::move(*failed)));
  Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected(NativeError::audio("accessibility: no desktop"));
  GError* error = nullptr;
  atspi_accessible_get_child_count(desktop.get(), &error);
  if (auto message = take_error(error)) return std::unexpected(NativeError::audio("accessibility: " + *message));
  gate.release();
  return std::make_unique<AtspiSession>();
}

}  // namespace brunq::native::atspi
