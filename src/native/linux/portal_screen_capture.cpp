#include "native/linux/portal_screen_capture.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <png.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>

#include "base/desktop_session.h"
#include "base/variant_move_warning.h"

BRUNQ_SILENCE_VARIANT_MOVE_BEGIN

namespace brunq::native {

namespace {

namespace fs = std::filesystem;

constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshot = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

constexpr std::string_view kNoPortal = "this desktop has no screenshot portal";
constexpr std::string_view kNoInterface = "this desktop's portal does not take screenshots";
constexpr std::string_view kRefused = "the desktop refused to take a screenshot";
constexpr std::string_view kCancelled = "the screenshot was cancelled";
constexpr std::string_view kNoAnswer = "the desktop did not answer the screenshot request";

enum class Outcome { answered, no_portal, no_interface, no_answer, failed };

struct Reply {
  Outcome outcome = Outcome::failed;
  unsigned response = 2;
  std::string uri;
  std::string error;  // for `failed`
};

// A D-Bus error of a portal that is missing, or of one without the Screenshot interface.
Outcome outcome_of(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_FAILED:
        return Outcome::no_portal;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_INVALID_ARGS:
        return Outcome::no_interface;
      default:
        break;
    }
  }
  return Outcome::failed;
}

// A private connection to the session bus whose signals are dispatched on a main context of this thread's own,
// for the life of one capture or one question.
class Bus {
 public:
  Bus() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~Bus() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    // What the closing left queued runs now, while the context is still this thread's.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The failure's text, empty once connected.
  std::string connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_) return {};
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return "no session bus to reach the desktop: " + text;
  }

  // Whether the portal answers for the Screenshot interface (its version property).
  Reply probe() {
    GError* error = nullptr;
    GVariant* v = g_dbus_connection_call_sync(connection_, kBusName, kObjectPath, "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", kScreenshot, "version"),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    Reply r;
    if (v) {
      g_variant_unref(v);
      r.outcome = Outcome::answered;
      r.response = 0;
      return r;
    }
    r.outcome = outcome_of(error);
    r.error = error->message;
    g_error_free(error);
    return r;
  }

  // One Screenshot call and its Response, waited for up to `limit`.
  Reply screenshot(bool interactive, std::chrono::milliseconds limit) {
    const std::string token = fmt::format("brunq{}", g_random_int());
    std::string handle = request_path(token);
    Seen seen;
    // Subscribed before the call, so an answer that comes at once is not missed.
    guint subscription = subscribe(handle, seen);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
    GError* error = nullptr;
    GVariant* v = g_dbus_connection_call_sync(connection_, kBusName, kObjectPath, kScreenshot, "Screenshot",
                                              g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, &error);
    Reply r;
    if (!v) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
      r.outcome = outcome_of(error);
      r.error = error->message;
      g_error_free(error);
      return r;
    }
    const gchar* returned = nullptr;
    g_variant_get(v, "(&o)", &returned);
    if (handle != returned) {
      // A portal older than the handle_token convention names its Request object itself.
      handle = returned;
      g_dbus_connection_signal_unsubscribe(connection_, subscription);
      subscription = subscribe(handle, seen);
    }
    g_variant_unref(v);
    wait_for(seen.answered, limit);
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
    if (!seen.answered) {
      // Ends the portal's dialog, should one still be open.
      g_dbus_connection_call(connection_, kBusName, handle.c_str(), kRequest, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      r.outcome = Outcome::no_answer;
      return r;
    }
    r.outcome = Outcome::answered;
    r.response = seen.response;
    r.uri = std::move(seen.uri);
    return r;
  }

 private:
  // What a Request's Response said.
  struct Seen {
    bool answered = false;
    unsigned response = 2;
    std::string uri;
  };

  // The Request object a call with `token` as its handle_token answers on.
  std::string request_path(const std::string& token) const {
    return base::portal_object_path("request", g_dbus_connection_get_unique_name(connection_), token);
  }

  // Listens for the Response of the Request at `handle` into `seen`; the subscription.
  guint subscribe(const std::string& handle, Seen& seen) {
    auto on_response = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                          gpointer data) {
      auto* s = static_cast<Seen*>(data);
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
      guint32 response = 2;
      GVariant* results = nullptr;
      g_variant_get(params, "(u@a{sv})", &response, &results);
      const gchar* uri = nullptr;
      if (g_variant_lookup(results, "uri", "&s", &uri)) s->uri = uri;
      g_variant_unref(results);
      s->response = response;
      s->answered = true;
    };
    return g_dbus_connection_signal_subscribe(connection_, kBusName, kRequest, "Response", handle.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_response, &seen, nullptr);
  }

  // Runs this thread's context until `done` is set or `limit` has passed.
  void wait_for(const bool& done, std::chrono::milliseconds limit) {
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer, [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, context_);
    while (!done && !late) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
};

std::string why(const Reply& r) {
  switch (r.outcome) {
    case Outcome::no_portal: return std::string(kNoPortal);
    case Outcome::no_interface: return std::string(kNoInterface);
    case Outcome::no_answer: return std::string(kNoAnswer);
    case Outcome::failed: return "the desktop portal failed: " + r.error;
    case Outcome::answered: break;
  }
  return r.response == 1 ? std::string(kCancelled) : std::string(kRefused);
}

// A moment on the clock the kernel stamps files with (a coarse one): a file made after it bears a time no earlier.
struct timespec file_clock_now() {
  struct timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool not_before(const struct statx_timestamp& t, const struct timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// Whether `file` is one the portal made for the request sent at `asked`: a regular file of this user's (not a
// link, no other name), born (or, where the file system keeps no birth time, last changed) since then. Any
// other file the portal names (the user's own, older) is left where it is.
bool made_for_request(const fs::path& file, const struct timespec& asked) {
  struct statx st{};
  if (statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_NLINK | STATX_UID | STATX_BTIME | STATX_CTIME,
            &st) != 0)
    return false;
  if (!S_ISREG(st.stx_mode) || st.stx_nlink != 1 || st.stx_uid != geteuid()) return false;
  const struct statx_timestamp& made = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime;
  return not_before(made, asked);
}

// The picture behind the portal's URI; its file removed when the portal made it for this request (`asked`):
// the picture is the program's, and a copy left in the user's folders would keep a meeting's screen there.
std::expected<Screenshot, NativeError> read_picture(const std::string& uri, const struct timespec& asked) {
  GFile* file = g_file_new_for_uri(uri.c_str());
  gchar* local = g_file_get_path(file);
  g_object_unref(file);
  if (!local) return std::unexpected(NativeError::screen(fmt::format("the desktop gave no file of ours: {}", uri)));
  const fs::path path(local);
  g_free(local);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return std::unexpected(NativeError::screen(fmt::format("the desktop's picture could not be read: {}", path.string())));
    std::stringstream s;
    s << in.rdbuf();
    bytes = std::move(s).str();
  }
  if (made_for_request(path, asked)) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  auto shot = decode_png_bgrx(bytes);
  if (!shot) return std::unexpected(NativeError::screen("the desktop's picture is not a PNG image"));
  return std::move(*shot);
}

}  // namespace

std::optional<Screenshot> decode_png_bgrx(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_BGRA;
  Screenshot shot;
  shot.width = static_cast<std::int32_t>(image.width);
  shot.height = static_cast<std::int32_t>(image.height);
  try {
    shot.pixels.resize(PNG_IMAGE_SIZE(image));
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return std::nullopt;
  }
  if (!png_image_finish_read(&image, nullptr, shot.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return shot;
}

Screenshot crop_screenshot(const Screenshot& shot, const ScreenRect& area) {
  Screenshot out;
  out.width = std::max(area.width, 0);
  out.height = std::max(area.height, 0);
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4, 0);
  const std::int64_t left = std::max<std::int64_t>(area.x, 0);
  const std::int64_t top = std::max<std::int64_t>(area.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width, shot.width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height, shot.height);
  for (std::int64_t y = top; y < bottom; ++y) {
    if (left >= right) break;
    const auto* in = shot.pixels.data() + (static_cast<std::size_t>(y) * shot.width + left) * 4;
    auto* o = out.pixels.data() +
              (static_cast<std::size_t>(y - area.y) * out.width + static_cast<std::size_t>(left - area.x)) * 4;
    std::copy(in, in + (right - left) * 4, o);
  }
  return out;
}

PortalScreenCapture::PortalScreenCapture(Options options) : options_(options) {}

std::optional<std::string> PortalScreenCapture::unavailable() {
  {
    std::lock_guard lock(mutex_);
    if (refused_) return refused_;
  }
  Bus bus;
  if (auto failure = bus.connect(); !failure.empty()) return failure;
  const Reply r = bus.probe();
  if (r.outcome == Outcome::no_portal || r.outcome == Outcome::no_interface) return why(r);
  return std::nullopt;
}

std::expected<Screenshot, NativeError> PortalScreenCapture::capture_screen(std::optional<ScreenRect> area) {
  if (area && (area->width <= 0 || area->height <= 0)) return std::unexpected(NativeError::screen("no screen"));
  {
    std::lock_guard lock(mutex_);
    if (refused_) return std::unexpected(NativeError::screen(*refused_));
  }
  Bus bus;
  if (auto failure = bus.connect(); !failure.empty()) return std::unexpected(NativeError::screen(failure));
  const struct timespec asked = file_clock_now();
  Reply r = bus.screenshot(false, options_.answer_limit);
  // Refused without a dialog: the portal's own dialog, where the desktop asks the user. (Some desktops cancel
  // every request without a dialog, so a cancel there is not yet the user's answer.)
  if (r.outcome == Outcome::answered && r.response != 0) r = bus.screenshot(true, options_.answer_limit);
  if (r.outcome != Outcome::answered || r.response != 0) {
    // A refusal is remembered: the desktop is not asked again at each later screenshot.
    if (r.outcome == Outcome::answered && r.response == 2) {
      std::lock_guard lock(mutex_);
      refused_ = std::string(kRefused);
      return std::unexpected(NativeError::screen(*refused_));
    }
    return std::unexpected(NativeError::screen(why(r)));
  }
  if (r.uri.empty()) return std::unexpected(NativeError::screen("the desktop answered without a picture"));
  auto shot = read_picture(r.uri, asked);
  if (!shot || !area) return shot;
  return crop_screenshot(*shot, *area);
}

}  // namespace brunq::native

BRUNQ_SILENCE_VARIANT_MOVE_END
