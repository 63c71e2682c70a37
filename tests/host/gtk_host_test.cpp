// The GTK host on a real display (run under Xvfb by run_with_xvfb.sh): the declared main window, window
// requests in physical pixels, close requests, and the bridge end to end between a page served from the
// asset scheme and the app's handler.
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "host/gtk/window.h"
#include "host/host_config.h"
#include "support/temp_dir.h"

namespace brunq::test {
host::AssetTable fixture_assets();
}

namespace {

using namespace brunq;
using nlohmann::json;

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> g_log;
std::mutex g_log_mutex;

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
      else reply(json(nullptr));
      return true;
    });
    host_.plugins().add(std::make_unique<host::gtk::GlobalShortcutPlugin>());
    host::gtk::HostContext context{&host::host_config(), test::fixture_assets(), host::Permissions::standard()};
    auto built = host_.build(std::move(context), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  bool logged(std::string_view text) {
    std::lock_guard lock(g_log_mutex);
    for (const auto& line : g_log)
      if (line.find(text) != std::string::npos) return true;
    return false;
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

TEST_F(GtkHostTest, WindowRequestsWorkInPhysicalPixels) {
  host::WindowOptions o;
  o.label = "prompt";
  o.page = "panel.html";
  o.title = "prompt";
  o.width = 320;
  o.height = 200;
  o.x = 100;
  o.y = 80;
  o.decorations = false;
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

  // No way to hide a window from captures here: never a false success.
  auto protection = w->set_capture_protection(true);
  ASSERT_FALSE(protection);
  EXPECT_NE(protection.error().message.find("not supported"), std::string::npos);
  EXPECT_FALSE(w->set_capture_protection(true));
  size_t notes = 0;
  {
    std::lock_guard lock(g_log_mutex);
    for (const auto& line : g_log) notes += line.find("capture protection is not supported") != std::string::npos;
  }
  EXPECT_EQ(notes, 1u) << "logged once per process";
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

  // A new document starts without listeners.
  ASSERT_TRUE(main->navigate("index.html"));
  ASSERT_TRUE(spin_until([&] { return !host_.is_listening("main", "test://x"); }));
}

}  // namespace
