// Global shortcuts of the GTK host on a private X server (run by run_with_xvfb.sh): physical keys, the Lock
// and NumLock variants, one press per held key, combinations held by another X client, and other layouts.
// Key presses are real X input made through the XTEST extension.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "host/gtk/context.h"
#include "host/gtk/gtk_host.h"
#include "host/gtk/plugins.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

// Xlib's macros last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

namespace brunq::host {
namespace {

const char* const kAll[] = {"Backslash", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "KeyP", "KeyS", "KeyA"};

std::string accel(std::string_view code) { return "Control+Alt+Shift+" + std::string(code); }

// The combination a test presses after the keys it checks: once its press and release have come, every key event
// sent before it has been handled (the X server delivers one client's input in order). P on every layout used here.
const std::string kMarker = accel("KeyP");
constexpr const char* kMarkerKey = "AD10";

using test::spin_until;

// Another X client: types through XTEST and grabs keys of its own.
class Client {
 public:
  Client() : display_(XOpenDisplay(nullptr)) {}
  ~Client() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  int code(KeySym sym) { return XKeysymToKeycode(display_, sym); }
  int code_of_name(std::string_view name) {
    XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
    int found = 0;
    if (XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success)
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc)
        if (std::string_view(xkb->names->keys[kc].name, strnlen(xkb->names->keys[kc].name, XkbKeyNameLength)) == name)
          found = kc;
    XkbFreeKeyboard(xkb, 0, True);
    return found;
  }
  void key(int keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(int keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  // Ctrl+Alt+Shift held around `body`.
  void with_modifiers(const std::function<void()>& body) {
    int mods[] = {code(XK_Control_L), code(XK_Alt_L), code(XK_Shift_L)};
    for (int m : mods) key(m, true);
    body();
    for (int m : mods) key(m, false);
  }
  // Grabs keycode with Ctrl+Alt+Shift on the root window; false on BadAccess.
  bool grab(int keycode) {
    static int error = 0;
    error = 0;
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) { error = e->error_code; return 0; });
    XGrabKey(display_, keycode, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(old);
    return error == 0;
  }
  void ungrab_all() {
    XUngrabKey(display_, AnyKey, AnyModifier, DefaultRootWindow(display_));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class ShortcutsGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through run_with_xvfb.sh";
    ASSERT_TRUE(client.display());
    handlers_.shortcut = [this](std::string_view a, ShortcutState s) {
      (s == ShortcutState::pressed ? pressed : released).emplace_back(a);
    };
    host_.set_handlers(handlers_);
    host_.plugins().add(std::make_unique<gtk::GlobalShortcutPlugin>());
    auto built = host_.build(gtk::generated_context(), {"brunq"});
    ASSERT_TRUE(built) << built.error().message;
  }
  void TearDown() override { (void)host_.unregister_all_shortcuts(); }

  // Taps the marker combination (registered by the test) and runs the main loop until its press and release have
  // been handled; they are then taken off the lists. False when they did not come within 10 s.
  bool settle() {
    client.with_modifiers([&] { client.tap(client.code_of_name(kMarkerKey)); });
    auto has = [](const std::vector<std::string>& v) { return std::find(v.begin(), v.end(), kMarker) != v.end(); };
    bool came = spin_until([&] { return has(pressed) && has(released); }, std::chrono::seconds(10));
    std::erase(pressed, kMarker);
    std::erase(released, kMarker);
    return came;
  }

  test::TempDir data_;
  test::ScopedEnv data_home_{"XDG_DATA_HOME", data_.path().c_str()};
  Client client;
  Handlers handlers_;
  gtk::GtkHost host_;
  std::vector<std::string> pressed, released;
};

TEST_F(ShortcutsGtk, APressReachesTheHandlerOnceAlsoUnderNumLockAndCapsLock) {
  ASSERT_TRUE(host_.register_shortcut(accel("ArrowDown")));
  ASSERT_TRUE(host_.register_shortcut(kMarker));
  int down = client.code(XK_Down);
  client.with_modifiers([&] { client.tap(down); });
  ASSERT_TRUE(settle());
  EXPECT_EQ(pressed, std::vector<std::string>{accel("ArrowDown")});
  EXPECT_EQ(released, std::vector<std::string>{accel("ArrowDown")});

  client.tap(client.code(XK_Num_Lock));
  client.tap(client.code(XK_Caps_Lock));
  client.with_modifiers([&] { client.tap(down); });
  EXPECT_TRUE(spin_until([&] { return released.size() == 2; }, std::chrono::seconds(10)));
  client.tap(client.code(XK_Num_Lock));
  client.tap(client.code(XK_Caps_Lock));
  ASSERT_TRUE(settle());
  EXPECT_EQ(pressed.size(), 2u);

  // A held key: press, press (the repeat), release fires once.
  client.with_modifiers([&] {
    client.key(down, true);
    client.key(down, true);
    client.key(down, false);
  });
  ASSERT_TRUE(settle());
  EXPECT_EQ(pressed.size(), 3u);
  EXPECT_EQ(released.size(), 3u);

  // Without all three modifiers nothing fires.
  client.tap(down);
  ASSERT_TRUE(settle());
  EXPECT_EQ(pressed.size(), 3u);
}

TEST_F(ShortcutsGtk, ACombinationHeldByAnotherClientIsTakenAndTheOthersWork) {
  Client other;
  ASSERT_TRUE(other.grab(other.code_of_name("AC02")));  // S on a US layout
  std::vector<std::string> registered;
  for (const char* code : kAll) {
    auto r = host_.register_shortcut(accel(code));
    if (r) registered.push_back(code);
    else EXPECT_NE(r.error().message.find(accel("KeyS")), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(registered.size(), 7u);
  EXPECT_EQ(std::find(registered.begin(), registered.end(), "KeyS"), registered.end());
  client.with_modifiers([&] { client.tap(client.code_of_name("AC01")); });
  ASSERT_TRUE(settle());  // KeyP, the marker, is among those registered
  EXPECT_EQ(pressed, std::vector<std::string>{accel("KeyA")});

  // Once everything is dropped, the other client can take all eight.
  other.ungrab_all();
  ASSERT_TRUE(host_.unregister_all_shortcuts());
  for (const char* name : {"BKSL", "LEFT", "RGHT", "UP", "DOWN", "AD10", "AC02", "AC01"})
    EXPECT_TRUE(other.grab(other.code_of_name(name))) << name;
  other.ungrab_all();
}

TEST_F(ShortcutsGtk, UnderAGermanLayoutBackslashStillGrabsTheSameKey) {
  if (std::system("setxkbmap de") != 0) {
    ASSERT_EQ(std::getenv("CI"), nullptr) << "setxkbmap is missing";
    GTEST_SKIP() << "setxkbmap is missing";
  }
  // The host reads the keymap from the server when it grabs: the new layout is there once setxkbmap has ended.
  ASSERT_TRUE(host_.register_shortcut(accel("Backslash")));
  ASSERT_TRUE(host_.register_shortcut(kMarker));
  client.with_modifiers([&] { client.tap(client.code_of_name("BKSL")); });
  const bool settled = settle();
  (void)std::system("setxkbmap us");
  ASSERT_TRUE(settled);
  EXPECT_EQ(pressed, std::vector<std::string>{accel("Backslash")});
}

}  // namespace
}  // namespace brunq::host
