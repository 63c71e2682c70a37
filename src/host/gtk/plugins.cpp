/*
 * Ties the host to the desktop: launches handed between processes, default handlers,
 * notifications, system-wide keys and start at login. Each initialize keeps what its plugin needs
 * from the PluginContext, and the later calls work from that kept state, so it has to run first.
 * An absent socket, notification service or key backend leaves the plugin inactive instead of
 * failing the build; a missing update key does fail it. Events flow back to the app's handlers: a
 * second launch is posted to the main thread, while a key event passes from the root window filter
 * through on_key to the shortcut handler. The portal reports straight to that same handler.
 */
#include "host/gtk/plugins.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <system_error>

#include "base/desktop_session.h"
#include "base/coro.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "host/autostart.h"
#include "host/gtk/portal_shortcuts.h"
#include "host/gtk/wayland.h"
#include "host/host_config.h"
#include "host/log_targets.h"
#include "host/single_instance.h"
#include "host/url_scheme.h"

namespace brunq::host::gtk {

namespace {

// Takes ownership of the error: the message is copied before the free, and the caller's pointer
// must not be used afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

HostError host_error(std::string text) { return HostError{std::move(text)}; }

}  // namespace

// ---- single instance ----

SingleInstancePlugin::SingleInstancePlugin() = default;
SingleInstancePlugin::~SingleInstancePlugin() = default;

// A claim ends in one of three ways: the launch was handed over and this process stops, the socket
// could not be had and instance_ stays null, or instance_ is kept and given the launch callback.
HostResult<void> SingleInstancePlugin::initialize(PluginContext& context) {
  auto socket = SingleInstance::socket_path(context.config.identifier);
  if (!socket) {
    base::log::error(log_targets::host, "single instance: {}; running without it", socket.error());
    return {};
  }
  socket_ = *socket;
  SingleInstance::Claim claim =
      adopted_ ? std::move(*adopted_) : SingleInstance::claim(socket_, context.args);
  // An optional that was moved from still holds a value, so it is emptied explicitly.
  adopted_.reset();
  if (claim.handed_over) {
    base::log::info(log_targets::host, "single instance: handed the launch to the running instance");
    // _Exit does not flush stdio, so buffered output, such as a log line, would be lost without
    // this.
    std::fflush(nullptr);
    std::_Exit(0);  // the back end's threads are running: end without unwinding them
  }
  if (claim.error) {
    // Better a second window than no program at all.
    base::log::error(log_targets::host, "single instance: {}; running without it", *claim.error);
    return {};
  }
  if (!claim.instance) return {};
  Host* host = &context.host;
  // The handler is copied and the host captured by address, so the callback does not depend on the
  // context, but the host must outlive it.
  auto on_second_launch = context.handlers.second_launch;
  on_launch_ = [host, on_second_launch](std::vector<std::string> args) {
    if (!on_second_launch) return;
    host->post([on_second_launch, args = std::move(args)] { on_second_launch(args, ""); });
  };
  std::lock_guard g(mutex_);
  instance_ = std::move(claim.instance);
  // An instance that already answers launches needs only a receiver; one claimed just now has to
  // be started.
  if (instance_->started()) {
    instance_->deliver_to(on_launch_);
  } else {
    instance_->start(on_launch_);
  }
  return {};
}

void SingleInstancePlugin::adopt(SingleInstance::Claim claim) { adopted_ = std::move(claim); }

// Only the instance goes: socket_ and on_launch_ stay, as reclaim needs both to set up a new one.
void SingleInstancePlugin::release() {
  std::lock_guard g(mutex_);
  instance_.reset();
}

void SingleInstancePlugin::reclaim() {
  std::lock_guard g(mutex_);
  // Nothing to do while the instance is still held, or when initialize found no socket path to
  // claim.
  if (instance_ || socket_.empty()) return;
  // The argument list is empty because no launch is being handed over here, only the socket
  // claimed.
  auto claim = SingleInstance::claim(socket_, {});
  if (!claim.instance) {
    base::log::error(log_targets::host, "single instance: could not take the socket back; running without it");
    return;
  }
  instance_ = std::move(claim.instance);
  instance_->start(on_launch_);
}

// ---- deep link ----

HostResult<void> DeepLinkPlugin::initialize(PluginContext& context) {
  product_name_ = context.config.product_name;
  // Cleared first, so that a repeated call replaces the list instead of adding to it.
  schemes_.clear();
  const auto& cfg = context.config.deep_link_config;
  // Each level is tested before it is indexed, because operator[] on a const json object must not
  // be given a missing key. Entries that are not strings are skipped: ["a", 3] gives just "a".
  if (cfg.contains("desktop") && cfg["desktop"].contains("schemes") && cfg["desktop"]["schemes"].is_array()) {
    for (const auto& s : cfg["desktop"]["schemes"])
      if (s.is_string()) schemes_.push_back(s.get<std::string>());
  }
  return {};
}

HostResult<void> DeepLinkPlugin::register_scheme(std::string_view scheme) {
  // The entry points at the executable running now; if its path cannot be found, the error is
  // returned before anything is registered.
  BRUNQ_TRY(std::filesystem::path exe, current_executable());
  return register_url_scheme_desktop(scheme, product_name_, base::data_home(), exe);
}

// ---- opener ----

HostResult<void> OpenerPlugin::initialize(PluginContext&) { return {}; }

HostResult<void> OpenerPlugin::open_url(std::string_view url) {
  GError* error = nullptr;
  // A string_view need not end in a null character, which GLib requires, hence the copy.
  std::string u(url);
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    return std::unexpected(host_error(take_error(error)));
  }
  return {};
}

HostResult<void> OpenerPlugin::open_path(std::string_view path) {
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) return std::unexpected(host_error(take_error(error)));
  return {};
}

// ---- notification ----

NotificationPlugin::~NotificationPlugin() {
  // Balances only a notify_init that succeeded.
  if (ready_) notify_uninit();
}

HostResult<void> NotificationPlugin::initialize(PluginContext& context) {
  // A missing notification service is not fatal: notify() then answers an error.
  ready_ = notify_init(context.config.product_name.c_str());
  if (!ready_) base::log::warn(log_targets::host, "notification: the notification service is not available");
  return {};
}

HostResult<void> NotificationPlugin::notify(std::string_view title, std::string_view body) {
  if (!ready_) return std::unexpected(host_error("notifications are not available"));
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  GError* error = nullptr;
  gboolean ok = notify_notification_show(n, &error);
  // Our reference is dropped whether or not the show succeeded; the error is a separate allocation
  // that take_error frees.
  g_object_unref(n);
  if (!ok) return std::unexpected(host_error(take_error(error)));
  return {};
}

// ---- updater ----

HostResult<void> UpdaterPlugin::initialize(PluginContext& context) {
  config_ = context.config.updater_config;
  // The order of the tests matters: get<std::string>() throws on another type, so it runs only
  // after is_string(). An absent, non-string or empty key is an error.
  if (!config_.contains("pubkey") || !config_["pubkey"].is_string() || config_["pubkey"].get<std::string>().empty()) {
    return std::unexpected(host_error("no public key for update packages"));
  }
  return {};
}

// ---- global shortcut ----

struct GlobalShortcutPlugin::Binding {
  std::string accelerator;  // as the app registered it
  // Resolved from the keymap in force at registration; never 0, as grab_of refuses that.
  int keycode = 0;
  unsigned modifiers = 0;         // X core modifier mask
  // Ungrabbing has to name the same masks as the grabs did, so each successful one is recorded
  // here.
  std::vector<unsigned> grabbed;  // the modifier variants grabbed (with Lock and NumLock)
  bool down = false;              // a press was reported and its release has not come yet
};

namespace {

// W3C key codes as their physical keys' XKB names: the same key whatever the layout.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPhysicalKeys{{
    {"Backslash", "BKSL"},
    {"ArrowLeft", "LEFT"},
    {"ArrowRight", "RGHT"},
    {"ArrowUp", "UP"},
    {"ArrowDown", "DOWN"},
    {"KeyP", "AD10"},
    {"KeyS", "AC02"},
    {"KeyA", "AC01"},
}};

// The state of a key event also carries pointer button and layout group bits; without this mask
// they would spoil the exact comparison in on_key.
constexpr unsigned kCoreModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask;

// The keycode of the key with XKB name `name` in the current keymap; 0 when there is none.
int keycode_of_xkb_name(Display* display, std::string_view name) {
  // Asking for no map parts yields a bare description, which XkbGetNames then fills with the key
  // names.
  XkbDescPtr xkb = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (!xkb) return 0;
  int found = 0;
  if (XkbGetNames(display, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc) {
      const char* n = xkb->names->keys[kc].name;
      // A name that fills all four bytes, such as "AD10", has no terminator, so its length has to
      // be bounded.
      if (std::string_view(n, strnlen(n, XkbKeyNameLength)) == name) found = kc;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return found;
}

// The modifier bit NumLock sits on (0 when it has none).
unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  // The map has eight rows of max_keypermod keycodes, row m standing for modifier bit m; NumLock
  // in row 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a missing NumLock key
  // (keycode 0) must not be searched for.
  for (int m = 0; m < 8 && num_lock; ++m)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
  XFreeModifiermap(map);
  return mask;
}

// The X modifier mask and keycode of an accelerator; none when it names no key here.
std::optional<std::pair<unsigned, int>> grab_of(Display* display, std::string_view accelerator) {
  size_t plus = accelerator.rfind('+');
  std::string_view last = plus == std::string_view::npos ? accelerator : accelerator.substr(plus + 1);
  // The match is case-sensitive: "KeyP" is a physical key, while "keyp" goes to the parser, which
  // refuses it.
  auto physical = std::find_if(kPhysicalKeys.begin(), kPhysicalKeys.end(), [&](auto& e) { return e.first == last; });
  // A physical key: the modifiers are read through the usual parser with a stand-in key.
  std::string text = physical == kPhysicalKeys.end() || plus == std::string_view::npos
                         ? std::string(accelerator)
                         : std::string(accelerator.substr(0, plus)) + "+A";
  // For "Ctrl+Backslash" the text is "Ctrl+A", giving "<Control>A"; only the Control part is used
  // from it, and the keycode comes from the XKB name "BKSL".
  auto gtk_accel = to_gtk_accelerator(text);
  if (!gtk_accel) return std::nullopt;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accel->c_str(), &keyval, &mods);
  if (keyval == 0) return std::nullopt;
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  // GTK reports Super as a virtual modifier, which X grabs do not know; this adds the real
  // modifier bit it is mapped to.
  gdk_keymap_map_virtual_modifiers(keymap, &mods);
  int keycode = physical != kPhysicalKeys.end() ? keycode_of_xkb_name(display, physical->second)
                                                : XKeysymToKeycode(display, keyval);
  if (keycode == 0) return std::nullopt;
  // The core mask drops the virtual bits again. Lock is left out because register_shortcut adds it
  // as a variant of its own.
  return std::make_pair(static_cast<unsigned>(mods) & kCoreModifiers & ~LockMask, keycode);
}

// Key events of the grabs arrive at the root window.
GdkFilterReturn shortcut_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // With NumLock on Mod2, Ctrl plus a key arrives as Control|Mod2 and is reduced to Control, the
  // form a Binding stores. The NumLock bit is looked up per event, so a changed modifier map is
  // followed.
  unsigned state = event->xkey.state & kCoreModifiers & ~(LockMask | num_lock_mask(event->xkey.display));
  bool taken = static_cast<GlobalShortcutPlugin*>(data)->on_key(static_cast<int>(event->xkey.keycode), state,
                                                               event->type == KeyPress);
  return taken ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

// Constructor and destructor are defined here because the unique_ptr members need Binding and
// PortalShortcuts to be complete types.
GlobalShortcutPlugin::GlobalShortcutPlugin() = default;
GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  if (!ready_ || !gdk_display_get_default()) return;  // the display is gone, and the grabs with it
  (void)unregister_all();
  // Must name the same function and data as when it was added; a filter left behind would call
  // into a destroyed plugin.
  gdk_window_remove_filter(gdk_get_default_root_window(), shortcut_filter, this);
}

HostResult<void> GlobalShortcutPlugin::initialize(PluginContext& context) {
  // A pointer, not a copy: the Handlers object has to outlive this plugin.
  handlers_ = &context.handlers;
  GdkDisplay* display = gdk_display_get_default();
  // Key grabs exist only on X11; elsewhere registrations answer not_supported and the app runs without them.
  if (display && GDK_IS_X11_DISPLAY(display)) {
    // A held combination sends presses only, no fake releases between them.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(GDK_DISPLAY_XDISPLAY(display), True, &supported);
    gdk_window_add_filter(gdk_get_default_root_window(), shortcut_filter, this);
    ready_ = true;
    // Through XWayland the compositor hands keys to an X client only while one of its windows has focus.
    keys_ = base::desktop_session().wayland() ? ShortcutKeys::focused_window : ShortcutKeys::anywhere;
  } else if (!base::desktop_session().wayland()) {
    base::log::warn(log_targets::host, "shortcuts: global shortcuts need an X11 display");
  }
  // Under XWayland both ways may be set up. keys_ keeps the value chosen above until the portal's
  // second callback switches it to portal.
  if (base::desktop_session().wayland()) {
    // Where the desktop offers the portal, it holds the shortcuts from then on, keys from any window.
    portal_ = std::make_unique<PortalShortcuts>(
        [this](std::string_view accelerator, ShortcutState state) {
          if (handlers_ && handlers_->shortcut) handlers_->shortcut(accelerator, state);
        },
        [this] { keys_ = ShortcutKeys::portal; });
  }
  return {};
}

std::vector<Host::HeldShortcut> GlobalShortcutPlugin::held() const {
  if (keys_ != ShortcutKeys::portal || !portal_) return {};
  return portal_->held();
}

ShortcutKeys GlobalShortcutPlugin::keys() const {
  // Worked out at each call and not stored in keys_, so the answer returns to portal as soon as
  // the portal holds everything asked for.
  if (keys_ == ShortcutKeys::portal && portal_ && !portal_->holds_asked()) return ShortcutKeys::none;
  return keys_;
}

HostResult<void> GlobalShortcutPlugin::register_shortcut(std::string_view accelerator) {
  // Asked at each registration, so key grabs are used only while the portal is not available.
  if (portal_ && portal_->available()) {
    std::string key(accelerator);
    if (std::find(portal_shortcuts_.begin(), portal_shortcuts_.end(), key) != portal_shortcuts_.end())
      return std::unexpected(host_error("shortcut already registered: " + key));
    portal_shortcuts_.push_back(std::move(key));
    // The portal gets the whole list, not just the new key. Success here means the key was asked
    // for; keys() and held() tell what the desktop actually holds.
    portal_->set_shortcuts(portal_shortcuts_);
    return {};
  }
  if (!ready_)
    return std::unexpected(
        HostError{"global shortcuts need an X11 display", HostErrorKind::not_supported});
  std::string key(accelerator);
  if (bindings_.contains(key)) return std::unexpected(host_error("shortcut already registered: " + key));
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  auto grab = grab_of(display, accelerator);
  if (!grab) return std::unexpected(host_error("unsupported shortcut: " + key));
  auto b = std::make_unique<Binding>(Binding{key, grab->second, grab->first, {}, false});
  ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
  unsigned num = num_lock_mask(display);
  // A grab matches the modifier state exactly, so the lock keys need grabs of their own. For
  // Control (4), with Lock 2 and NumLock on Mod2 (16), the masks are 4, 6, 20 and 22; without a
  // NumLock bit just 4 and 6.
  std::vector<unsigned> variants{0, LockMask};
  if (num) variants.insert(variants.end(), {num, num | LockMask});
  for (unsigned extra : variants) {
    unsigned mods = b->modifiers | extra;
    // X reports errors asynchronously, and an untrapped one ends the program by default. Popping
    // the trap waits for the server, so the code belongs to this very grab.
    gdk_x11_display_error_trap_push(gdk_display);
    // With owner_events False the events are reported to the root window, where the filter
    // listens, even when one of our own windows has focus. The async modes keep keyboard and
    // pointer from freezing.
    XGrabKey(display, b->keycode, mods, root, False, GrabModeAsync, GrabModeAsync);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
      // All variants or none: the binding is not in the map yet, so unregister_all could not
      // release these later.
      for (unsigned done : b->grabbed) XUngrabKey(display, b->keycode, done, root);
      XFlush(display);
      if (error == BadAccess) return std::unexpected(host_error(key + " is held by another program"));
      return std::unexpected(host_error("shortcut could not be grabbed: " + key));
    }
    b->grabbed.push_back(mods);
  }
  bindings_.emplace(key, std::move(b));
  return {};
}

HostResult<void> GlobalShortcutPlugin::unregister_all() {
  if (!portal_shortcuts_.empty()) {
    portal_shortcuts_.clear();
    if (portal_) portal_->set_shortcuts({});
  }
  if (ready_ && !bindings_.empty() && gdk_display_get_default()) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    ::Window root = GDK_WINDOW_XID(gdk_get_default_root_window());
    // One trap around all the ungrabs costs a single round trip to the server, not one for each
    // key.
    gdk_x11_display_error_trap_push(gdk_display);
    for (auto& [accel, b] : bindings_)
      for (unsigned mods : b->grabbed) XUngrabKey(display, b->keycode, mods, root);
    // Syncs, so other clients can grab the keys at once; a key that was never grabbed is no error here.
    if (int error = gdk_x11_display_error_trap_pop(gdk_display); error != 0)
      base::log::debug(log_targets::host, "shortcuts: ungrab answered X error {}", error);
  }
  // Emptied even when there is no display left to ungrab on, so registered() does not go on
  // listing them.
  bindings_.clear();
  return {};
}

std::vector<std::string> GlobalShortcutPlugin::registered() const {
  // Portal shortcuts come first in the order they were registered, then the grabbed ones sorted by
  // accelerator text.
  std::vector<std::string> out = portal_shortcuts_;
  for (auto& [accel, b] : bindings_) out.push_back(accel);
  return out;
}

// A press fires once until its key is released; a release is matched by its key alone, as the modifiers may
// already be up.
bool GlobalShortcutPlugin::on_key(int keycode, unsigned state, bool press) {
  for (auto& [accel, b] : bindings_) {
    if (keycode != b->keycode) continue;
    if (press) {
      // Bindings may share a key and differ in modifiers, so a mismatch moves on to the next one
      // instead of ending the search.
      if (state != b->modifiers) continue;
      if (b->down) return true;  // held: the repeat is not a new press
      // Set even when no handler is registered, so that the release is matched and taken as well.
      b->down = true;
      if (handlers_ && handlers_->shortcut) handlers_->shortcut(accel, ShortcutState::pressed);
      return true;
    }
    // A release is taken only if its press was: a key pressed with other modifiers passes through
    // both times. After Ctrl+A, letting Ctrl go first still ends the shortcut when A comes up with
    // state 0.
    if (!b->down) continue;
    b->down = false;
    if (handlers_ && handlers_->shortcut) handlers_->shortcut(accel, ShortcutState::released);
    return true;
  }
  return false;
}

// Splits at "+", reads each part but the last as a modifier and the last as the key, ignoring
// case. Modifiers keep the order they were written in.
std::optional<std::string> to_gtk_accelerator(std::string_view accelerator) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kModifiers{{
      {"commandorcontrol", "<Control>"},
      {"cmdorctrl", "<Control>"},
      {"commandorctrl", "<Control>"},
      {"cmdorcontrol", "<Control>"},
      {"control", "<Control>"},
      {"ctrl", "<Control>"},
      {"command", "<Super>"},
      {"cmd", "<Super>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"altgr", "<Mod5>"},
  }};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kKeys{{
      {"space", "space"},   {"enter", "Return"},   {"return", "Return"}, {"tab", "Tab"},
      {"escape", "Escape"}, {"esc", "Escape"},     {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"}, {"home", "Home"},      {"end", "End"},       {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"}, {"up", "Up"},     {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},   {"plus", "plus"},      {"minus", "minus"},   {"comma", "comma"},
      {"period", "period"}, {"slash", "slash"},
  }};
  auto lower = [](std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string mods, key;
  size_t start = 0;
  std::vector<std::string_view> parts;
  // The <= lets a start at the very end yield one more, empty part. "" and "Ctrl+" thus end in an
  // empty key name, which is in no table and is refused.
  while (start <= accelerator.size()) {
    size_t plus = accelerator.find('+', start);
    // In "Ctrl++" the first "+" separates and the second is the key: the parts are "Ctrl" and
    // "plus", giving "<Control>plus".
    if (plus == start && plus + 1 == accelerator.size()) {  // a trailing "+" names the plus key
      parts.push_back("plus");
      break;
    }
    size_t end = plus == std::string_view::npos ? accelerator.size() : plus;
    parts.push_back(accelerator.substr(start, end - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string p = lower(parts[i]);
    bool last = i + 1 == parts.size();
    if (!last) {
      auto m = std::find_if(kModifiers.begin(), kModifiers.end(), [&](auto& e) { return e.first == p; });
      if (m == kModifiers.end()) return std::nullopt;
      // A modifier named twice is written once: "Ctrl+Control+A" gives "<Control>A".
      if (mods.find(m->second) == std::string::npos) mods += m->second;
      continue;
    }
    if (p.size() == 1 && std::isalnum(static_cast<unsigned char>(p[0]))) {
      key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    } else if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f' &&
               std::all_of(p.begin() + 1, p.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      // The length test leaves at most two digits, so stoi cannot overflow. Going through the
      // number also drops a leading zero: "F05" becomes "F5", while "F0" and "F25" are refused.
      int n = std::stoi(p.substr(1));
      if (n < 1 || n > 24) return std::nullopt;
      key = "F" + std::to_string(n);
    } else {
      auto k = std::find_if(kKeys.begin(), kKeys.end(), [&](auto& e) { return e.first == p; });
      // Punctuation is accepted by name only: "comma" is found, "," is not.
      if (k == kKeys.end()) return std::nullopt;
      key = std::string(k->second);
    }
  }
  if (key.empty()) return std::nullopt;
  return mods + key;
}

// ---- start at login ----

// The entry's file logic is shared with the fake host (host/autostart.h).
HostResult<std::string> autostart_entry(std::string_view product_name, const std::filesystem::path& executable,
                                        const std::vector<std::string>& args) {
  return autostart_desktop_entry(product_name, executable, args);
}

HostResult<void> AutostartPlugin::initialize(PluginContext& context) {
  identifier_ = context.config.identifier;
  product_name_ = context.config.product_name;
  return {};
}

// Built anew at each call from identifier_, so initialize must have run before enabled or
// set_enabled is used.
std::filesystem::path AutostartPlugin::entry_path() const { return autostart_file(base::config_home(), identifier_); }

// The file itself is the setting. Nothing is cached, so an entry removed outside the program is
// noticed at the next call.
HostResult<bool> AutostartPlugin::enabled() const { return autostart_entry_exists(entry_path()); }

HostResult<void> AutostartPlugin::set_enabled(bool on) {
  if (!on) return remove_autostart_entry(entry_path());
  BRUNQ_TRY(std::filesystem::path exe, current_executable());
  // The command is made from the executable running now and the arguments given to the
  // constructor, not those of the current launch.
  return write_autostart_entry(entry_path(), product_name_, exe, launch_args_);
}

// ---- navigation guard ----

HostResult<void> NavigationGuardPlugin::initialize(PluginContext& context) {
  // The hook is copied, so replacing the app's navigation handler after this has no effect here.
  hook_ = context.handlers.navigation;
  return {};
}

NavigationDecision NavigationGuardPlugin::decide(Window& window, std::string_view url) const {
  // Without a hook every navigation is allowed.
  return hook_ ? hook_(window, url) : NavigationDecision::allow;
}

}  // namespace brunq::host::gtk
