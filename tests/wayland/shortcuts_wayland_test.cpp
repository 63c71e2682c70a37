// The GTK host's global shortcuts on a Wayland desktop (headless sway with XWayland): through the desktop's
// GlobalShortcuts portal (the stand-in on the session's private bus) where it is offered, else key grabs that
// only work while one of the program's windows has focus, which the host says. One host per process: each test
// runs in a process of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "host/gtk/portal_shortcuts.h"
#include "portal/portal_standin.h"
#include "support/log_capture.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"

#include <glib.h>

namespace brunq::host {
namespace {

using namespace std::chrono_literals;
using portal::PortalStandin;

const char* const kAll[] = {"Backslash", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "KeyP", "KeyS", "KeyA"};
std::string accel(std::string_view code) { return "Control+Alt+Shift+" + std::string(code); }

using test::spin_until;

bool logged(test::LogCapture& log, std::string_view text) {
  auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class WaylandShortcuts : public ::testing::Test {
 protected:
  void build() {
    handlers_.shortcut = [this](std::string_view a, ShortcutState s) {
      (s == ShortcutState::pressed ? pressed : released).emplace_back(a);
    };
    host_.set_handlers(handlers_);
    host_.plugins().add(std::make_unique<gtk::GlobalShortcutPlugin>());
    auto built = host_.build(gtk::generated_context(), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }

  test::LogCapture log_;
  test::WaylandSession session_;
  test::TempDir data_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
  Handlers handlers_;
  gtk::GtkHost host_;
  std::vector<std::string> pressed, released;
};

TEST_F(WaylandShortcuts, ThePortalHoldsTheShortcutsAndReportsTheirPresses) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  PortalStandin portal({.bus_address = session_.bus_address(), .screenshot = false, .global_shortcuts = true});
  ASSERT_TRUE(portal.ok()) << portal.failure();
  build();
  ASSERT_TRUE(spin_until([&] { return host_.shortcut_keys() == ShortcutKeys::portal; }));

  // A refresh's whole set goes in one bind, with the keys the desktop should offer first.
  for (const char* code : kAll) ASSERT_TRUE(host_.register_shortcut(accel(code)));
  EXPECT_FALSE(host_.register_shortcut(accel("KeyP"))) << "already registered";
  ASSERT_TRUE(spin_until([&] { return portal.bindings().size() == 1 && host_.registered_shortcuts().size() == 8; }));
  auto binding = portal.bindings()[0];
  ASSERT_EQ(binding.shortcuts.size(), 8u);
  EXPECT_EQ(binding.shortcuts[0].id, accel("Backslash"));
  EXPECT_EQ(binding.shortcuts[0].preferred_trigger, "CTRL+ALT+SHIFT+backslash");
  EXPECT_EQ(binding.shortcuts[1].preferred_trigger, "CTRL+ALT+SHIFT+Left");
  EXPECT_EQ(binding.shortcuts[5].preferred_trigger, "CTRL+ALT+SHIFT+p");
  ASSERT_TRUE(spin_until([&] { return logged(log_, "shortcuts: the desktop's portal holds 8 shortcuts"); }));
  // The keys held as the desktop's answer names them, on its triggers.
  auto held = host_.held_shortcuts();
  ASSERT_EQ(held.size(), 8u);
  EXPECT_EQ(held[0].accelerator, accel("Backslash"));
  EXPECT_EQ(held[0].trigger, "CTRL+ALT+SHIFT+backslash");
  EXPECT_EQ(held[5].trigger, "CTRL+ALT+SHIFT+p");

  // A refresh to the same set (all dropped, then all registered again in one job) keeps the desktop's binding.
  ASSERT_TRUE(host_.unregister_all_shortcuts());
  for (const char* code : kAll) ASSERT_TRUE(host_.register_shortcut(accel(code)));
  test::drain_main_context();  // the coalesced change (an idle job) has run

  ASSERT_TRUE(portal.press(accel("KeyP")));
  ASSERT_TRUE(spin_until([&] { return !released.empty(); }));
  EXPECT_EQ(pressed, std::vector<std::string>{accel("KeyP")});
  EXPECT_EQ(released, std::vector<std::string>{accel("KeyP")});
  EXPECT_EQ(portal.bindings().size(), 1u);
  EXPECT_FALSE(portal.bindings()[0].closed);

  // Dropped (the recording ended): the desktop keeps the session and its keys, whose presses are no longer
  // reported; registered again (the next recording), nothing is asked of the desktop again.
  ASSERT_TRUE(host_.unregister_all_shortcuts());
  EXPECT_TRUE(host_.registered_shortcuts().empty());
  test::drain_main_context();
  ASSERT_TRUE(portal.press(accel("KeyP")));
  ASSERT_TRUE(host_.register_shortcut(accel("KeyS")));
  test::drain_main_context();
  ASSERT_TRUE(portal.press(accel("KeyS")));
  ASSERT_TRUE(spin_until([&] { return released.size() == 2; }));
  EXPECT_EQ(pressed, (std::vector<std::string>{accel("KeyP"), accel("KeyS")}));
  EXPECT_EQ(portal.bindings().size(), 1u);  // nothing bound twice
  EXPECT_EQ(portal.sessions_made(), 1u);
  EXPECT_FALSE(portal.bindings()[0].closed);
  EXPECT_EQ(host_.shortcut_keys(), ShortcutKeys::portal);
}

// A desktop that answers the bind with no shortcut held: the host says the keys reach it nowhere, so the pages
// offer the command-line actions instead of saying the desktop holds the keys.
TEST_F(WaylandShortcuts, ADesktopThatHoldsNoneOfTheKeysLeavesTheCommands) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  PortalStandin portal({.bus_address = session_.bus_address(), .screenshot = false, .global_shortcuts = true,
                        .bind = portal::BindAnswer::nothing});
  ASSERT_TRUE(portal.ok()) << portal.failure();
  build();
  ASSERT_TRUE(spin_until([&] { return host_.shortcut_keys() == ShortcutKeys::portal; }));
  for (const char* code : kAll) ASSERT_TRUE(host_.register_shortcut(accel(code)));
  ASSERT_TRUE(spin_until([&] { return host_.shortcut_keys() == ShortcutKeys::none; }));
  EXPECT_TRUE(logged(log_, "shortcuts: the desktop's portal holds 0 of the 8 shortcuts asked"));
  EXPECT_TRUE(host_.held_shortcuts().empty());
  EXPECT_EQ(portal.bindings().size(), 1u);
}

// The next recording: the same keys dropped, then wanted again.
void want_again(gtk::PortalShortcuts& shortcuts, const std::vector<std::string>& keys) {
  shortcuts.set_shortcuts({});
  test::drain_main_context();
  shortcuts.set_shortcuts(keys);
  test::drain_main_context();
}

// What the desktop's answer says is held, whatever its response code: a desktop that binds nothing, one that
// never answers, one that closes the session. Each says so once, the keys are taken as not held (the pages then
// offer the command-line actions), and the desktop is not asked again unasked: dropping and registering the same
// keys (the next recording) makes no session and no bind.
TEST(PortalShortcutsAnswers, TheKeysHeldAreTheOnesTheAnswerNames) {
  test::WaylandSession session;
  BRUNQ_REQUIRE_WAYLAND(session);
  test::ScopedEnv waits("BRUNQ_TEST_WAITS", "1");
  const std::vector<std::string> keys{accel("KeyP"), accel("KeyS"), accel("KeyA")};
  struct Case {
    const char* name;
    portal::BindAnswer answer;
    bool close;
    std::vector<std::string> held;
    const char* said;  // the log line's text; empty: none
  } cases[] = {
      {"bound as asked", portal::BindAnswer::as_asked, false, keys, ""},
      {"an empty answer", portal::BindAnswer::nothing, false, {},
       "shortcuts: the desktop's portal holds 0 of the 3 shortcuts asked"},
      {"no answer", portal::BindAnswer::never, false, {},
       "shortcuts: the desktop's portal did not answer the shortcuts request within"},
      {"the session closed by the desktop", portal::BindAnswer::as_asked, true, {},
       "shortcuts: the desktop closed the shortcuts session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    PortalStandin portal(
        {.bus_address = session.bus_address(), .screenshot = false, .global_shortcuts = true, .bind = c.answer});
    ASSERT_TRUE(portal.ok()) << portal.failure();
    std::vector<std::string> pressed;
    gtk::PortalShortcuts shortcuts([&](std::string_view id, ShortcutState s) {
      if (s == ShortcutState::pressed) pressed.emplace_back(id);
    }, nullptr);
    ASSERT_TRUE(spin_until([&] { return shortcuts.available(); }));
    shortcuts.set_shortcuts(keys);
    ASSERT_TRUE(spin_until([&] { return portal.bindings().size() == 1; }));
    if (c.close) {
      ASSERT_TRUE(spin_until([&] { return shortcuts.bound() == keys; }));
      ASSERT_TRUE(portal.close_session());
    }
    if (c.said[0]) {
      ASSERT_TRUE(spin_until([&] { return logged(log, c.said); }));
      EXPECT_FALSE(shortcuts.holds_asked());
    } else {
      ASSERT_TRUE(spin_until([&] { return shortcuts.bound() == keys; }));
      EXPECT_TRUE(shortcuts.holds_asked());
    }
    EXPECT_EQ(shortcuts.bound(), c.held);

    want_again(shortcuts, keys);
    EXPECT_EQ(portal.sessions_made(), 1u);
    EXPECT_EQ(portal.bindings().size(), 1u);
    EXPECT_EQ(shortcuts.holds_asked(), c.said[0] == 0);
    // A press reaches the program only for a key the desktop said it holds.
    if (c.held.empty()) {
      if (!c.close) {
        ASSERT_TRUE(portal.press(accel("KeyP")));
        // The desktop's Closed goes out on the same connection after the press: once it is seen, so was the press.
        ASSERT_TRUE(portal.close_session());
        ASSERT_TRUE(spin_until([&] { return logged(log, "shortcuts: the desktop closed the shortcuts session"); }));
      }
      EXPECT_TRUE(pressed.empty());
    } else {
      ASSERT_TRUE(portal.press(accel("KeyP")));
      ASSERT_TRUE(spin_until([&] { return !pressed.empty(); }));
      EXPECT_EQ(pressed, std::vector<std::string>{accel("KeyP")});
    }
  }
}

// A compositor without layer-shell (GNOME's): the windows go to XWayland, whose key grabs work only while one of
// the program's windows has focus. Here the compositor is hidden from the toolkit, as if it offered no layer-shell.
TEST_F(WaylandShortcuts, WithoutThePortalXWaylandKeysWorkOnlyInTheProgramsOwnWindows) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  ASSERT_FALSE(session_.x_display().empty());
  ::unsetenv("WAYLAND_DISPLAY");
  build();
  ASSERT_TRUE(spin_until([&] { return logged(log_, "shortcuts: the desktop offers no shortcut portal"); }));
  EXPECT_EQ(host_.shortcut_keys(), ShortcutKeys::focused_window);
  // The grabs still stand for the program's focused windows.
  ASSERT_TRUE(host_.register_shortcut(accel("KeyP")));
  EXPECT_EQ(host_.registered_shortcuts(), std::vector<std::string>{accel("KeyP")});
}

// A layer-shell compositor (sway) without the portal: the windows are native Wayland ones, no key reaches the
// program, and the host says so (the pages then offer the command-line actions alone).
TEST_F(WaylandShortcuts, WithoutThePortalNativeWaylandWindowsGetNoKeys) {
  BRUNQ_REQUIRE_WAYLAND(session_);
  build();
  ASSERT_TRUE(spin_until([&] { return logged(log_, "shortcuts: the desktop offers no shortcut portal"); }));
  EXPECT_EQ(host_.shortcut_keys(), ShortcutKeys::none);
  EXPECT_FALSE(host_.register_shortcut(accel("KeyP")));
  EXPECT_TRUE(host_.registered_shortcuts().empty());
}

TEST(PortalTrigger, NamesTheKeysAsTheShortcutSpecificationDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Control+Alt+Shift+KeyA", "CTRL+ALT+SHIFT+a"},
      {"Control+Alt+Shift+ArrowDown", "CTRL+ALT+SHIFT+Down"},
      {"Shift+Backslash", "SHIFT+backslash"},
      {"Super+KeyZ", "LOGO+z"},
      {"Control+Alt+Shift+F13", ""},
      {"Hyper+KeyA", ""},
  };
  for (const auto& [accelerator, trigger] : cases) EXPECT_EQ(gtk::portal_trigger(accelerator), trigger) << accelerator;
}

}  // namespace
}  // namespace brunq::host
