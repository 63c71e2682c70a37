// The GTK host on a real display (run under Xvfb by run_with_xvfb.sh): the declared main window, window
// requests in physical pixels, close requests, and the bridge end to end between a page served from the
// asset scheme and the app's handler, and against pages of other origins served from loopback.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/build_config.h"
#include "base/log.h"
#include "base/platform.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "host/gtk/web_state.h"
#include "host/gtk/window.h"
#include "host/host_config.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

// Xlib last: its macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace brunq::test {
host::AssetTable fixture_assets();
}

namespace {

using namespace brunq;
using nlohmann::json;

using brunq::test::spin_until;

// A page server of another origin on 127.0.0.1 (a free port): answers GET <path> from a fixed table and keeps
// every request line, so a test sees what the pages asked for.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Request targets seen so far ("/page.html", "/report?...").
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      for (int i = 0; i < 20 && in.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string target;
      if (auto sp = in.find(' '); sp != std::string::npos) target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(target);
      }
      std::string path = target.substr(0, target.find('?'));
      auto page = pages_.find(path);
      std::string body = page == pages_.end() ? "" : page->second;
      std::string out = std::string(page == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A page of another origin that tries the bridge: an application command and a listener. It reports what it
// got back to its own server, since the bridge must not serve it: GET /report?<json>.
constexpr const char* kForeignPage = R"html(<!doctype html><html><head><meta charset="utf-8"><title>foreign</title>
<script>
(async () => {
  const out = {};
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brunq;
  const attempt = async (name, cmd, args) => {
    if (!handler) { out[name] = { kind: 'no handler' }; return; }
    try { out[name] = { kind: 'value', value: await handler.postMessage(JSON.stringify({ cmd, args })) }; }
    catch (e) { out[name] = { kind: 'error', value: String(e) }; }
  };
  await attempt('app_info', 'app_info', {});
  await attempt('listen', 'plugin:event|listen', { event: 'test://x', handler: 1 });
  await attempt('emit', 'plugin:event|emit', { event: 'test://x', payload: 'from afar' });
  await fetch('/report?' + encodeURIComponent(JSON.stringify(out)));
})();
</script></head><body>foreign</body></html>)html";

// A frame of another origin inside our own page: tries an application command.
constexpr const char* kForeignFrame = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brunq;
if (handler) handler.postMessage(JSON.stringify({ cmd: 'app_info', args: { from: 'foreign frame' } }));
</script></body></html>)html";

// A page of another origin that keeps calling the back end, twenty calls under way at all times: each answer
// brings the next call, so the calls go on for as long as the page lives at whatever pace the host takes them
// (calls made faster than that would only queue up ahead of everything else the view sends the host). With
// "?leave" it loads our page in its own place.
constexpr const char* kLeavingPage = R"html(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const handler = window.webkit.messageHandlers.brunq;
let n = 0;
const call = () => {
  handler.postMessage(JSON.stringify({ cmd: 'app_info', args: { from: 'foreign page', n: n++ } })).then(call, call);
};
for (let i = 0; i < 20; ++i) call();
if (location.search === '?leave') setTimeout(() => { location.href = 'brunq-ui://localhost/bridge.html'; call(); }, 50);
</script></body></html>)html";

std::string url_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::vector<std::string> g_log;
std::mutex g_log_mutex;

// An undecorated 320 x 200 window `label` showing `page`.
host::WindowOptions small_window(const std::string& label, const std::string& page) {
  host::WindowOptions o;
  o.label = label;
  o.page = page;
  o.title = label;
  o.width = 320;
  o.height = 200;
  o.decorations = false;
  return o;
}

class GtkHostTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::log::Options options;
    options.filter = "warn,brunq_desktop_lib::host=debug";
    base::log::init(options);
    base::log::add_observer([](const base::log::Record& r) {
      std::lock_guard lock(g_log_mutex);
      g_log.emplace_back(r.message);
    });
  }

  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
    handlers_.window_event = [this](host::Window& w, const host::WindowEvent& e) {
      events_.emplace_back(w.label(), e.kind);
      if (e.kind == host::WindowEventKind::close_requested && w.label() == "main") {
        e.prevent_close = true;
        (void)w.hide();
      }
    };
    host_.set_handlers(handlers_);
    host_.set_invoke_handler([this](host::Invocation call, host::ReplyFn reply) {
      calls_.push_back({call.command, call.args, call.window});
      if (call.command == "ping") reply(json{{"pong", call.args["n"]}});
      else if (call.command == "app_info") reply(app_info_value());
      else reply(json(nullptr));
      return true;
    });
    host_.plugins().add(std::make_unique<host::gtk::GlobalShortcutPlugin>());
    host_.set_download_folder(downloads_.path() / "Downloads");
    host::gtk::HostContext context{&host::host_config(), test::fixture_assets(), host::Permissions::standard()};
    auto built = host_.build(std::move(context), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  size_t count_logged(const std::string& text) {
    std::lock_guard lock(g_log_mutex);
    return static_cast<size_t>(std::count_if(g_log.begin(), g_log.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(g_log_mutex);
    for (const auto& line : g_log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // The shape of the real app_info answer: version, platform and a configuration object.
  static json app_info_value() {
    return json{{"version", base::build::kVersion}, {"os", base::platform::os()}, {"config", {{"app_id", "io.brunq.desktop"}}}};
  }

  size_t count_calls(std::string_view command) const {
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.command == command; }));
  }

  WebKitWebView* view_of(std::string_view label) {
    return dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window(label)).view();
  }

  const json* call_args(std::string_view command) {
    for (const auto& c : calls_)
      if (c.command == command) return &c.args;
    return nullptr;
  }

  struct Call {
    std::string command;
    json args;
    std::string window;
  };
  test::TempDir data_;
  test::TempDir downloads_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
  host::Handlers handlers_;
  host::gtk::GtkHost host_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, host::WindowEventKind>> events_;
};

TEST_F(GtkHostTest, TheMainWindowOpensCentredAtItsDeclaredSizeWithTheEmbeddedPage) {
  auto main = host_.window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(spin_until([&] { return logged("host: main painted"); }));
  EXPECT_EQ(main->url(), "brunq-ui://localhost/index.html");
  EXPECT_EQ(main->inner_size(), (host::Size{1100, 760}));
  EXPECT_EQ(main->scale_factor(), 1.0);
  ASSERT_TRUE(spin_until([&] { return main->outer_position() == host::Position{250, 120}; }))
      << main->outer_position()->x << "," << main->outer_position()->y;
  EXPECT_EQ(main->is_visible(), true);
  // Never smaller than its minimum size.
  ASSERT_TRUE(main->set_size({300, 200}));
  ASSERT_TRUE(spin_until([&] { return main->inner_size() == host::Size{760, 520}; }))
      << main->inner_size()->width << "x" << main->inner_size()->height;
  // Data of the views stays under the application's data folder.
  EXPECT_TRUE(std::filesystem::exists(data_.path() / host::host_config().identifier / "webview"));
}

// Where GL is drawn by the CPU the opaque views paint without compositing and the see-through ones keep WebKit's
// compositing (without it a see-through page's changed regions are painted over their old pixels), with the
// layers painted by the CPU rasteriser; elsewhere every view keeps WebKit's default.
TEST_F(GtkHostTest, OnlyOpaqueViewsPaintWithoutCompositingAndOnlyWhereGlIsSoftware) {
  host::WindowOptions o = small_window("panel", "index.html");
  o.transparent = true;
  ASSERT_TRUE(host_.create_window(o));
  ASSERT_TRUE(spin_until([&] { return logged("host: main painted") && logged("host: panel painted"); }));
  WebKitSettings* fresh = webkit_settings_new();
  const auto webkit_default = webkit_settings_get_hardware_acceleration_policy(fresh);
  g_object_unref(fresh);
  ASSERT_NE(webkit_default, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const bool software = host::gtk::gl_is_software("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  const auto policy = [&](const char* label) {
    return webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view_of(label)));
  };
  EXPECT_EQ(policy("main"), software ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : webkit_default);
  EXPECT_EQ(policy("panel"), webkit_default);
  if (software) {
    const char* cpu = std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
    EXPECT_STREQ(cpu ? cpu : "", "1");
  }
}

TEST_F(GtkHostTest, WithoutTheAutomationSettingNoDriverCanTakeTheMainView) {
  ASSERT_EQ(std::getenv("BRUNQ_TEST_AUTOMATION"), nullptr);
  WebKitWebView* view = view_of("main");
  EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(view));
  EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view)));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(GtkHostTest, APageDownloadLandsInTheDownloadFolderWithoutOverwriting) {
  // This test's own page has loaded (the log holds earlier tests' lines too).
  WebKitWebView* view = view_of("main");
  ASSERT_TRUE(spin_until([&] {
    return host_.window("main")->url() == "brunq-ui://localhost/index.html" && !webkit_web_view_is_loading(view);
  }));
  const auto folder = downloads_.path() / "Downloads";
  std::filesystem::create_directories(folder);
  {
    std::ofstream(folder / "Weekly sync 2026-12-10.md", std::ios::binary) << "kept";
  }
  // One link per turn: the page clicks the second after the first has been saved.
  auto download = [&](const std::string& text) {
    std::string script = "{ const link = document.createElement('a');"
                         "link.href = URL.createObjectURL(new Blob([" + json(text).dump() +
                         "], { type: 'text/markdown;charset=utf-8' }));"
                         "link.download = 'Weekly sync 2026-12-10.md';"
                         "document.body.append(link); link.click(); link.remove(); }";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  download("# Weekly sync\n\nfirst\n");
  ASSERT_TRUE(spin_until([&] { return count_logged("host: download saved to") == 1; }));
  download("# Weekly sync\n\nsecond\n");
  ASSERT_TRUE(spin_until([&] { return count_logged("host: download saved to") == 2; }));

  EXPECT_EQ(read_file(folder / "Weekly sync 2026-12-10.md"), "kept");
  EXPECT_EQ(read_file(folder / "Weekly sync 2026-12-10 (2).md"), "# Weekly sync\n\nfirst\n");
  EXPECT_EQ(read_file(folder / "Weekly sync 2026-12-10 (3).md"), "# Weekly sync\n\nsecond\n");
  EXPECT_TRUE(logged("host: download saved to " + (folder / "Weekly sync 2026-12-10 (2).md").string()));
}

TEST_F(GtkHostTest, WindowRequestsWorkInPhysicalPixels) {
  host::WindowOptions o = small_window("prompt", "panel.html");
  o.x = 100;
  o.y = 80;
  o.always_on_top = true;
  auto created = host_.create_window(o);
  ASSERT_TRUE(created) << created.error().message;
  auto w = *created;
  ASSERT_FALSE(host_.create_window(o)) << "labels are unique";
  ASSERT_TRUE(spin_until([&] { return w->outer_position() == host::Position{100, 80}; }));
  EXPECT_EQ(w->inner_size(), (host::Size{320, 200}));

  ASSERT_TRUE(w->set_position({400, 300}));
  ASSERT_TRUE(w->set_size({500, 240}));
  ASSERT_TRUE(spin_until([&] {
    return w->outer_position() == host::Position{400, 300} && w->inner_size() == host::Size{500, 240};
  }));

  ASSERT_TRUE(w->hide());
  EXPECT_EQ(w->is_visible(), false);
  ASSERT_TRUE(w->show());
  EXPECT_EQ(w->is_visible(), true);

  auto monitors = w->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].size, (host::Size{1600, 1000}));
  auto current = w->current_monitor();
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->size, (host::Size{1600, 1000}));

  // No way to hide a window from captures here: never a false success. Asking for none is no request at all.
  EXPECT_TRUE(w->set_capture_protection(false));
  auto protection = w->set_capture_protection(true);
  ASSERT_FALSE(protection);
  EXPECT_NE(protection.error().message.find("not supported"), std::string::npos);
  EXPECT_FALSE(w->set_capture_protection(true));
  size_t notes = 0;
  {
    std::lock_guard lock(g_log_mutex);
    for (const auto& line : g_log) notes += line.find("capture protection is not supported") != std::string::npos;
  }
  // The host says nothing of it: the caller does where a user's setting asked for protection.
  EXPECT_EQ(notes, 0u);
}

// A window of fixed size (the floating panel and prompt card) takes each size asked of it, larger and smaller,
// and stays fixed there for the user: its minimum and maximum hints are that size.
TEST_F(GtkHostTest, AFixedWindowTakesEachSizeAskedOfIt) {
  host::WindowOptions o = host::floating_window_options("prompt", "panel.html", 412, 86);
  o.x = 100;
  o.y = 80;
  auto created = host_.create_window(o);
  ASSERT_TRUE(created) << created.error().message;
  auto w = *created;
  ASSERT_TRUE(w->show());
  GtkWindow* gtk = dynamic_cast<host::gtk::GtkHostWindow&>(*w).gtk_window();
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk)); }));
  Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(gtk)));
  const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtk)));
  auto x_size = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(display, xid, &a);
    return host::Size{a.width, a.height};
  };
  ASSERT_TRUE(spin_until([&] { return x_size() == host::Size{412, 86}; }));

  for (host::Size size : {host::Size{412, 320}, host::Size{376, 140}, host::Size{412, 86}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    ASSERT_TRUE(w->set_size(size));
    ASSERT_TRUE(spin_until([&] { return x_size() == size && w->inner_size() == size; }))
        << x_size().width << "x" << x_size().height;
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(display, xid, &hints, &supplied));
    EXPECT_EQ((host::Size{hints.min_width, hints.min_height}), size);
    EXPECT_EQ((host::Size{hints.max_width, hints.max_height}), size);
  }
}

TEST_F(GtkHostTest, GlobalShortcutsAreGrabbedOnceAndReleasedTogether) {
  ASSERT_TRUE(host_.register_shortcut("CommandOrControl+Shift+R"));
  ASSERT_TRUE(host_.register_shortcut("Alt+F9"));
  EXPECT_FALSE(host_.register_shortcut("CommandOrControl+Shift+R")) << "already registered";
  EXPECT_FALSE(host_.register_shortcut("Hyper+Nothing")) << "not an accelerator";
  EXPECT_EQ(host_.registered_shortcuts(), (std::vector<std::string>{"Alt+F9", "CommandOrControl+Shift+R"}));
  ASSERT_TRUE(host_.unregister_all_shortcuts());
  EXPECT_TRUE(host_.registered_shortcuts().empty());
  EXPECT_TRUE(host_.register_shortcut("CommandOrControl+Shift+R")) << "free again";
}

TEST_F(GtkHostTest, WorkPostedFromAnyThreadRunsOnTheMainLoop) {
  std::atomic<int> ran{0};
  std::atomic<int> off_main{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      EXPECT_FALSE(host_.on_main_thread());
      for (int i = 0; i < 100; ++i) host_.post([&] {
          if (!host_.on_main_thread()) ++off_main;
          ++ran;
        });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(host_.on_main_thread());
  ASSERT_TRUE(spin_until([&] { return ran.load() == 400; }));
  EXPECT_EQ(off_main.load(), 0);
  // Window requests from another thread are refused rather than touching the toolkit there.
  host::HostResult<void> r;
  std::thread([&] { r = host_.window("main")->hide(); }).join();
  EXPECT_FALSE(r);
}

TEST_F(GtkHostTest, ACloseRequestClosesUnlessTheHandlerKeepsTheWindow) {
  host::WindowOptions o;
  o.label = "panel";
  o.page = "panel.html";
  o.width = 200;
  o.height = 100;
  ASSERT_TRUE(host_.create_window(o));
  auto gtk_of = [&](std::string_view label) {
    return dynamic_cast<host::gtk::GtkHostWindow&>(*host_.window(label)).gtk_window();
  };
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtk_of("main"))); }));

  gtk_window_close(gtk_of("panel"));
  ASSERT_TRUE(spin_until([&] { return host_.window("panel") == nullptr; }));
  EXPECT_EQ(host_.window_labels(), std::vector<std::string>{"main"});

  gtk_window_close(gtk_of("main"));
  ASSERT_TRUE(spin_until([&] { return host_.window("main")->is_visible() == false; }));
  EXPECT_TRUE(host_.window("main"));
  // The page of a window closed to the tray learns that it cannot be seen, and that it can once shown again.
  auto page_sees = [&] {
    json reply;
    host_.bridge()->handle_message("main", std::string(host::Bridge::kOrigin) + "/index.html", true,
                                   R"({"cmd":"plugin:window|is_visible","args":{}})",
                                   [&](std::string text) { reply = json::parse(text); });
    return reply;
  };
  EXPECT_EQ(page_sees(), (json{{"ok", true}, {"value", false}}));
  ASSERT_TRUE(host_.window("main")->show());
  EXPECT_EQ(page_sees(), (json{{"ok", true}, {"value", true}}));

  auto saw = [&](std::string_view label, host::WindowEventKind kind) {
    return std::find(events_.begin(), events_.end(), std::pair<std::string, host::WindowEventKind>(label, kind)) !=
           events_.end();
  };
  EXPECT_TRUE(saw("panel", host::WindowEventKind::close_requested));
  EXPECT_TRUE(saw("panel", host::WindowEventKind::destroyed));
  EXPECT_TRUE(saw("main", host::WindowEventKind::close_requested));
  EXPECT_FALSE(saw("main", host::WindowEventKind::destroyed));
}

TEST_F(GtkHostTest, APageCallsTheBackEndAndReceivesEventsAsArguments) {
  auto main = host_.window("main");
  ASSERT_TRUE(main->navigate("bridge.html"));
  ASSERT_TRUE(spin_until([&] { return call_args("listening") != nullptr; }));

  // The reply envelope reached the page.
  const json* echo = call_args("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(json::parse((*echo)["reply"].get<std::string>()),
            (json{{"ok", true}, {"value", {{"pong", 1}}}}));
  EXPECT_EQ(calls_.front().window, "main");
  ASSERT_TRUE(call_args("info"));
  EXPECT_EQ(json::parse((*call_args("info"))["reply"].get<std::string>()),
            (json{{"ok", true}, {"value", app_info_value()}}));
  EXPECT_EQ(count_calls("app_info"), 1u);
  // The origin is a secure context with working page storage.
  ASSERT_TRUE(call_args("storage"));
  EXPECT_EQ((*call_args("storage"))["value"], "kept");
  EXPECT_EQ((*call_args("storage"))["secure"], true);
  EXPECT_TRUE(host_.is_listening("main", "test://x"));

  // A payload that would break out of pasted script text arrives intact.
  json payload = {{"text", "</script>\"'`${x}\\\n\u2028"}, {"n", 1.5}, {"list", {nullptr, true}}};
  host_.emit("test://x", payload);
  ASSERT_TRUE(spin_until([&] { return call_args("delivered") != nullptr; }));
  const json& delivered = *call_args("delivered");
  EXPECT_EQ(delivered["event"], "test://x");
  EXPECT_EQ(delivered["id"], 7);
  EXPECT_EQ(delivered["payload"], payload);

  // The page answered the event by unlistening: no further "test://x" reaches it. "test://y", which it still
  // listens to, is emitted afterwards: once it has arrived, every event emitted before it has been handed out.
  ASSERT_TRUE(spin_until([&] { return call_args("unlistened") != nullptr; }));
  EXPECT_EQ(json::parse((*call_args("unlistened"))["reply"].get<std::string>()), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(host_.is_listening("main", "test://x"));
  EXPECT_TRUE(host_.is_listening("main", "test://y"));
  host_.emit("test://x", json("after unlisten"));
  host_.emit_to("main", "test://x", json("after unlisten, to main"));
  host_.emit("test://y", json("barrier"));
  // The page reports each event as it gets it, and its calls arrive in the order made: a "test://x" handed out
  // after all would have been reported before the barrier.
  ASSERT_TRUE(spin_until([&] {
    return calls_.back().command == "delivered" && calls_.back().args.value("event", "") == "test://y";
  }));
  ASSERT_EQ(count_calls("delivered"), 2u);
  EXPECT_EQ(calls_.back().command, "delivered");
  EXPECT_EQ(calls_.back().args["event"], "test://y");
  EXPECT_EQ(calls_.back().args["id"], 8);
  EXPECT_EQ(calls_.back().args["payload"], "barrier");

  // A new document starts without listeners.
  ASSERT_TRUE(main->navigate("index.html"));
  ASSERT_TRUE(spin_until([&] { return !host_.is_listening("main", "test://y"); }));
}

TEST_F(GtkHostTest, APageOfAnotherOriginCannotCallOrListen) {
  LoopbackServer server(std::map<std::string, std::string>{{"/foreign.html", kForeignPage}});
  // No navigation guard here: what is tested is the bridge's own check of the calling page.
  auto main = host_.window("main");
  ASSERT_TRUE(spin_until([&] { return logged("host: main painted"); }));
  std::string url = server.origin() + "/foreign.html";
  webkit_web_view_load_uri(view_of("main"), url.c_str());

  std::string report;
  ASSERT_TRUE(spin_until([&] {
    for (const auto& r : server.requests())
      if (r.starts_with("/report?")) report = url_decode(r.substr(8));
    return !report.empty();
  })) << "the foreign page did not report";
  EXPECT_EQ(main->url(), url);
  json got = json::parse(report);
  // Each attempt got the bridge's refusal (or an error), never a value of the command.
  for (const char* name : {"app_info", "listen", "emit"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name)) << report;
    const json& r = got[name];
    ASSERT_NE(r["kind"], "no handler") << "the handler is reachable from any page; the refusal is the bridge's";
    if (r["kind"] == "value") {
      json envelope = json::parse(r["value"].get<std::string>());
      EXPECT_EQ(envelope["ok"], false) << envelope.dump();
      EXPECT_EQ(envelope["error"], "not allowed: the calling page is not the application's own");
    }
  }
  EXPECT_TRUE(calls_.empty()) << calls_.front().command;
  EXPECT_FALSE(host_.is_listening("main", "test://x"));
  EXPECT_TRUE(logged("bridge: dropped a call from " + server.origin() + " in window main"));
}

TEST_F(GtkHostTest, FramesOfOtherOriginsInOurPageCannotCall) {
  LoopbackServer server(std::map<std::string, std::string>{{"/frame.html", kForeignFrame}});
  auto main = host_.window("main");
  ASSERT_TRUE(main->navigate("bridge-frames.html?port=" + std::to_string(server.port())));
  ASSERT_TRUE(spin_until([&] { return call_args("frames_done") != nullptr; }));
  // Script messages of WebKitGTK carry no frame: the call of our own (same-origin) frame arrives as one of the
  // page's, so a frame of another origin could not be told apart either. The page's policy (default-src
  // 'self') is what keeps them out: the loopback frame is never even requested, and the sandboxed frame, an
  // opaque origin, may not run our scripts.
  ASSERT_EQ(count_calls("app_info"), 1u);
  EXPECT_EQ(*call_args("app_info"), (json{{"from", "own frame"}}));
  EXPECT_EQ(calls_.front().window, "main");
  EXPECT_TRUE(server.requests().empty()) << server.requests().front();
}

TEST_F(GtkHostTest, APageOfAnotherOriginGivingWayToOursCannotCall) {
  // The foreign page keeps calling while our page loads in its place: started by the host (the view names the
  // new URL before the old document is gone) or by the page itself.
  for (bool host_navigates : {true, false}) {
    SCOPED_TRACE(host_navigates ? "the host navigates" : "the page navigates");
    calls_.clear();
    LoopbackServer server(std::map<std::string, std::string>{{"/leave.html", kLeavingPage}});
    auto refusals = [&] { return count_logged("bridge: dropped a call from " + server.origin()); };
    std::string url = server.origin() + (host_navigates ? "/leave.html" : "/leave.html?leave");
    webkit_web_view_load_uri(view_of("main"), url.c_str());
    ASSERT_TRUE(spin_until([&] { return refusals() > 0; }));
    if (host_navigates) {
      ASSERT_TRUE(host_.window("main")->navigate("bridge.html"));
    }
    ASSERT_TRUE(spin_until([&] { return call_args("listening") != nullptr; }));
    EXPECT_EQ(host_.window("main")->url(), "brunq-ui://localhost/bridge.html");
    EXPECT_GT(refusals(), 1u);
    for (const auto& c : calls_) EXPECT_FALSE(c.args.contains("from")) << c.command << " " << c.args.dump();
  }
}

}  // namespace
