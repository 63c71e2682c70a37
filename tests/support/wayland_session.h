// A private Wayland desktop for the display tests: sway's headless back end (one output of the given size, no
// window borders, nothing of the user's own configuration), with XWayland beside it or not, on a private
// XDG_RUNTIME_DIR and a private D-Bus session bus of its own, which starts none of the machine's services
// (support/private_bus.h) but those named in Options::bus_services. While the object lives, this process has
// WAYLAND_DISPLAY, DISPLAY (unset without XWayland), SWAYSOCK, XDG_RUNTIME_DIR, XDG_SESSION_TYPE=wayland,
// XDG_CURRENT_DESKTOP=sway and DBUS_SESSION_BUS_ADDRESS pointing at it, so child processes started by the test
// join that desktop.
//
// sway refuses to start as root (it cannot drop a root it could take back), so as root it runs in a user
// namespace where this user is uid 1000: it owns the runtime folder there, and the sockets it makes are this
// user's outside. Everything is stopped by process id when the object goes.
#pragma once

#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/pulse_daemon.h"
#include "support/temp_dir.h"

namespace brunq::test {

class WaylandSession {
 public:
  struct Options {
    int width = 800;
    int height = 600;
    bool xwayland = true;
    // Lines added to sway's configuration (for example "for_window [app_id=\"x\"] floating enable").
    std::vector<std::string> sway_config;
    // The machine's D-Bus services the session's bus may start on demand; it starts none else. The toolkit asks for
    // the accessibility bus when it starts (and warns without it).
    std::vector<std::string> bus_services{"org.a11y.Bus"};
  };
  WaylandSession() : WaylandSession(Options{}) {}
  explicit WaylandSession(Options options);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  const std::string& wayland_display() const { return wayland_display_; }  // "wayland-1"
  const std::string& x_display() const { return x_display_; }              // ":N"; empty without XWayland
  const std::string& swaysock() const { return swaysock_; }
  const std::string& bus_address() const { return bus_address_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  // A folder of the session's own for a test's files (removed with the session).
  std::filesystem::path dir() const { return dir_.path(); }
  // The variables above as "NAME=value" (DISPLAY= empty without XWayland), for ChildProcess::spawn.
  std::vector<std::string> environment() const;
  // What sway wrote to its log so far (for a failing test's output).
  std::string log_text() const;

  // swaymsg with `args` against this session; its output, none when it fails.
  std::optional<std::string> swaymsg(const std::vector<std::string>& args) const;

  // A window of sway's tree (swaymsg -t get_tree), its content's place in output coordinates.
  struct Window {
    long id = 0;
    std::string app_id;  // a native Wayland window's; empty for an XWayland one
    std::string x_class;  // an XWayland window's WM_CLASS class; empty for a native one
    std::string title;
    int pid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool floating = false;
    bool focused = false;
    bool xwayland = false;
  };
  // Every window sway manages now (tiled and floating), in tree order.
  std::vector<Window> windows() const;
  // The first window whose app_id, X class or title equals `name`; none when there is none.
  std::optional<Window> window(const std::string& name) const;
  // Waits (bounded) until window(name) exists and `ready` holds for it; the last seen state, none on timeout.
  std::optional<Window> wait_for_window(const std::string& name, bool (*ready)(const Window&) = nullptr,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // A GTK window of another program showing one colour all over (test program brunq_painted_window, given as
  // `program`): `backend` "wayland" makes it a native Wayland client, "x11" an XWayland one. Its app_id (and X
  // class) and title are `name`. Waits (bounded) until sway shows it mapped; none when it does not.
  struct PaintedWindow {
    ChildProcess process;
    Window window;
  };
  std::optional<PaintedWindow> open_painted_window(const std::string& program, const std::string& name,
                                                   std::uint32_t rgb, const std::string& backend = "wayland",
                                                   bool floating = false, int width = 300, int height = 200);

  // The whole output as a PNG taken by grim (what the user sees); none when grim fails.
  std::optional<std::string> grab_png() const;

 private:
  std::string start(const Options& options);
  // The steps of start(); those that answer a text answer the failure, empty when it worked.
  std::string start_bus(const Options& options);
  void write_config(const Options& options, const std::filesystem::path& ready) const;
  std::string start_sway(const std::filesystem::path& ready);

  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::optional<ChildProcess> bus_;
  std::optional<ChildProcess> sway_;
  std::string wayland_display_;
  std::string x_display_;
  std::string swaysock_;
  std::string bus_address_;
  std::string failure_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// In a test body or SetUp: a session that could not start fails the test when CI is set, else skips it.
#define BRUNQ_REQUIRE_WAYLAND(session)                                                   \
  do {                                                                                   \
    if (!(session).ok()) {                                                               \
      if (std::getenv("CI")) FAIL() << "sway headless: " << (session).failure();        \
      GTEST_SKIP() << "sway headless: " << (session).failure();                         \
    }                                                                                    \
  } while (0)

}  // namespace brunq::test
