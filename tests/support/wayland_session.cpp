/*
 * Brings up a headless sway on a session bus of its own and drives it from the test process. The
 * constructor runs start(), which starts the bus, writes sway's configuration and starts sway,
 * polling with a deadline until each server answers; a failing step returns a text, and the first
 * such text ends the start. This process's environment is changed only once everything has worked.
 * From then on window queries and screenshots go through the command-line tools swaymsg and grim,
 * one new process per call. The destructor goes the other way: environment, sway, bus.
 */
#include "support/wayland_session.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/private_bus.h"

namespace brunq::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so the bus address can be polled for
// before its file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes one shell word of any text: within single quotes the shell interprets nothing, and a quote
// in the text closes the string, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` in sh; its standard output, none when it exits other than 0.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[65536];
  // Appends by length, not as a C string, so that binary output such as a PNG with zero bytes
  // comes through whole.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  // Also non-zero when the command was ended by a signal or pclose itself failed; output read up
  // to then is dropped.
  if (status != 0) return std::nullopt;
  return out;
}

// xcb_connect returns an object even when the connection fails, so the error is asked for
// separately and the object is released in both cases.
bool x_display_answers(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return ok;
}

// Walks sway's tree depth first, a node before its children and tiled children before floating
// ones. Only containers with a numeric pid become windows; those that merely group others have
// none, but their children are still visited.
void collect(const json& node, std::vector<WaylandSession::Window>& out) {
  const std::string type = node.value("type", "");
  if ((type == "con" || type == "floating_con") && node.contains("pid") && node["pid"].is_number()) {
    WaylandSession::Window w;
    w.id = node.value("id", 0L);
    if (node.contains("app_id") && node["app_id"].is_string()) w.app_id = node["app_id"].get<std::string>();
    if (node.contains("window_properties")) {
      const auto& props = node["window_properties"];
      if (props.contains("class") && props["class"].is_string()) w.x_class = props["class"].get<std::string>();
    }
    if (node.contains("name") && node["name"].is_string()) w.title = node["name"].get<std::string>();
    w.pid = node.value("pid", 0);
    const auto& rect = node["rect"];
    const auto& inner = node["window_rect"];
    // window_rect is relative to the container's rect, so the sum is the content's place on the
    // output: a container at 100 with its content at 2 gives 102.
    w.x = rect.value("x", 0) + inner.value("x", 0);
    w.y = rect.value("y", 0) + inner.value("y", 0);
    w.width = inner.value("width", 0);
    w.height = inner.value("height", 0);
    w.floating = type == "floating_con";
    w.focused = node.value("focused", false);
    w.xwayland = node.value("shell", "") == "xwayland";
    out.push_back(std::move(w));
  }
  for (const char* key : {"nodes", "floating_nodes"})
    if (node.contains(key))
      for (const auto& child : node[key]) collect(child, out);
}

}  // namespace

WaylandSession::WaylandSession(Options options) {
  failure_ = start(options);
  if (!failure_.empty()) {
    // Sway goes before the bus it was started on. No variable has been set yet, so a failed
    // session leaves the process's environment as it was.
    sway_.reset();
    bus_.reset();
    return;
  }
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", wayland_display_.c_str()));
  // Without XWayland, DISPLAY must be unset rather than left alone, or X clients started by the
  // test would open on the desktop the test was run from.
  env_.push_back(std::make_unique<ScopedEnv>("DISPLAY", x_display_.empty() ? nullptr : x_display_.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("SWAYSOCK", swaysock_.c_str()));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_SESSION_TYPE", "wayland"));
  env_.push_back(std::make_unique<ScopedEnv>("XDG_CURRENT_DESKTOP", "sway"));
  env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str()));
}

std::string WaylandSession::start(const Options& options) {
  runtime_dir_ = dir_ / "run";
  fs::create_directories(runtime_dir_);
  // Mode 0700, as the XDG base directory specification demands of a runtime folder.
  fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
  // The session bus first, so that sway and what it starts (XWayland) join it.
  if (auto failed = start_bus(options); !failed.empty()) return failed;
  const fs::path ready = dir_ / "ready";
  write_config(options, ready);
  if (auto failed = start_sway(ready); !failed.empty()) return failed;
  if (!options.xwayland) {
    x_display_.clear();
    return {};
  }
  if (x_display_.empty()) return "sway started no XWayland: " + log_text();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A display name says only where XWayland is to listen, so a real connection is tried every 20
  // ms until one succeeds, sway dies or the deadline passes.
  while (!x_display_answers(x_display_)) {
    if (!sway_->alive() || std::chrono::steady_clock::now() > deadline)
      return "XWayland did not answer on " + x_display_ + ": " + log_text();
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

std::string WaylandSession::start_bus(const Options& options) {
  const auto config = write_private_bus(dir_ / "dbus", options.bus_services);
  if (!config) return config.error();
  const fs::path address_file = dir_ / "bus-address";
  // The exec replaces the shell, so the spawned process is dbus-daemon itself and alive() speaks
  // of it. The address is printed to descriptor 3, apart from the messages that go to the log.
  bus_ = ChildProcess::spawn(
      {"sh", "-c",
       "exec dbus-daemon " + quote("--config-file=" + config->string()) + " --nofork --nopidfile --address=" +
           quote("unix:path=" + (dir_ / "bus").string()) + " --print-address=3 3>" + quote(address_file.string()) +
           " >" + quote((dir_ / "bus.log").string()) + " 2>&1"});
  if (!bus_) return "could not start sh";
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The shell creates the file before the daemon writes to it, so existence proves nothing; the
  // newline shows that the address is complete.
  while (read_file(address_file).find('\n') == std::string::npos) {
    if (!bus_->alive() || std::chrono::steady_clock::now() > deadline)
      return "dbus-daemon did not start (is dbus installed?): " + read_file(dir_ / "bus.log");
    std::this_thread::sleep_for(10ms);
  }
  bus_address_ = read_file(address_file);
  bus_address_.erase(bus_address_.find('\n'));
  return {};
}

// The process id is filled in here, so the tail that sway runs waits for this test process to end.
// The display names are written to a side file that is then renamed to `ready`; since a rename is
// atomic, whoever sees `ready` finds it complete. Paths are quoted once for the inner command and
// the whole again for sh -c.
void WaylandSession::write_config(const Options& options, const fs::path& ready) const {
  std::ofstream conf(dir_ / "sway.conf");
  // With "force" sway starts XWayland at once instead of at the first X client's connection.
  conf << "xwayland " << (options.xwayland ? "force" : "disable") << "\n"
       << "output * resolution " << options.width << "x" << options.height << " position 0 0 bg #000000 solid_color\n"
       << "default_border none\n"
       << "default_floating_border none\n"
       << "focus_follows_mouse no\n";
  // The caller's lines follow the defaults above, so they can override them.
  for (const auto& line : options.sway_config) conf << line << "\n";
  // A test that dies without its destructors (a crash, a time-out's kill) takes its desktop with it.
  conf << "exec sh -c " << quote("tail --pid=" + std::to_string(getpid()) + " -f /dev/null; swaymsg exit") << "\n";
  // Runs once sway has its sockets and has set DISPLAY for what it starts.
  conf << "exec sh -c " << quote("printf '%s\\n%s\\n' \"$WAYLAND_DISPLAY\" \"${DISPLAY:-}\" > " +
                                 quote((dir_ / "ready.part").string()) + " && mv " +
                                 quote((dir_ / "ready.part").string()) + " " + quote(ready.string()))
       << "\n";
}

std::string WaylandSession::start_sway(const fs::path& ready) {
  // Drops the outer desktop's variables, so that sway and its children cannot reach it and the
  // ready file cannot report an inherited DISPLAY as this session's.
  std::string command = "exec env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK ";
  if (geteuid() == 0) command += "unshare --map-user=1000 --map-group=1000 ";
  command += "sway -c " + quote((dir_ / "sway.conf").string()) + " >" + quote((dir_ / "sway.log").string()) + " 2>&1";
  // The headless back end needs no screen or input devices, and pixman renders in software, so no
  // GPU is needed either.
  sway_ = ChildProcess::spawn({"sh", "-c", command},
                              {"XDG_RUNTIME_DIR=" + runtime_dir_.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                               "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                               "XDG_SESSION_TYPE=wayland"});
  if (!sway_) return "could not start sh";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(ready)) {
    if (!sway_->alive() || std::chrono::steady_clock::now() > deadline)
      return "sway did not start (is sway installed?): " + log_text();
    std::this_thread::sleep_for(10ms);
  }
  // The first line is the Wayland display, the second the X display, which is blank when sway set
  // no DISPLAY.
  std::istringstream lines(read_file(ready));
  std::getline(lines, wayland_display_);
  std::getline(lines, x_display_);
  if (wayland_display_.empty()) return "sway named no Wayland display: " + log_text();
  // The socket's full name contains ids not known beforehand, so it is found by its prefix; the
  // folder belongs to this session alone.
  for (const auto& entry : fs::directory_iterator(runtime_dir_)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("sway-ipc.")) swaysock_ = entry.path().string();
  }
  if (swaysock_.empty()) return "sway made no IPC socket: " + log_text();
  return {};
}

WaylandSession::~WaylandSession() {
  // The variables go first, so that they do not name servers that are already gone.
  env_.clear();
  // SIGTERM first, so that sway ends XWayland and removes its sockets and lock files.
  if (sway_) sway_->kill_and_wait(SIGTERM, 5s);
  sway_.reset();
  bus_.reset();
}

std::vector<std::string> WaylandSession::environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_dir_.string(), "WAYLAND_DISPLAY=" + wayland_display_,
          "DISPLAY=" + x_display_, "SWAYSOCK=" + swaysock_, "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=sway",
          "DBUS_SESSION_BUS_ADDRESS=" + bus_address_};
}

std::string WaylandSession::log_text() const { return read_file(dir_ / "sway.log"); }

// Names the socket with -s instead of relying on SWAYSOCK, and quotes each argument by itself, so
// that criteria with brackets and double quotes reach swaymsg unchanged.
std::optional<std::string> WaylandSession::swaymsg(const std::vector<std::string>& args) const {
  std::string command = "swaymsg -s " + quote(swaysock_);
  for (const auto& a : args) command += " " + quote(a);
  return run(command + " 2>/dev/null");
}

std::vector<WaylandSession::Window> WaylandSession::windows() const {
  std::vector<Window> out;
  auto tree = swaymsg({"-r", "-t", "get_tree"});
  if (!tree) return out;
  // Parses without exceptions: text that is not JSON gives an empty list, just as a failed call
  // does, and a polling caller simply looks again.
  auto parsed = json::parse(*tree, nullptr, false);
  if (!parsed.is_discarded()) collect(parsed, out);
  return out;
}

std::optional<WaylandSession::Window> WaylandSession::window(const std::string& name) const {
  for (auto& w : windows())
    if (w.app_id == name || w.x_class == name || w.title == name) return w;
  return std::nullopt;
}

std::optional<WaylandSession::Window> WaylandSession::wait_for_window(const std::string& name,
                                                                      bool (*ready)(const Window&),
                                                                      std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto w = window(name);
    // A window without a size yet counts as not shown. The deadline is checked only after a look,
    // so even a limit of zero looks once.
    if (w && w->width > 0 && w->height > 0 && (!ready || ready(*w))) return w;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<WaylandSession::PaintedWindow> WaylandSession::open_painted_window(
    const std::string& program, const std::string& name, std::uint32_t rgb, const std::string& backend,
    bool floating, int width, int height) {
  if (floating) {
    // The rule has to be in place before the program starts, because sway applies it as the window
    // appears. XWayland windows have no app_id and are matched by class.
    const std::string criteria = backend == "x11" ? "[class=\"" + name + "\"]" : "[app_id=\"" + name + "\"]";
    if (!swaymsg({"for_window " + criteria + " floating enable"})) return std::nullopt;
  }
  // The colour is passed as six hex digits with leading zeros: 0xff becomes 0000ff.
  auto process = ChildProcess::spawn({program, "--name", name, "--color", fmt::format("{:06x}", rgb), "--width",
                                      std::to_string(width), "--height", std::to_string(height)},
                                     {"GDK_BACKEND=" + backend});
  if (!process) return std::nullopt;
  auto shown = wait_for_window(name);
  if (!shown) return std::nullopt;
  // The Window is a snapshot from the moment it first had a size; later moves or resizes do not
  // show in it.
  return PaintedWindow{std::move(*process), *shown};
}

// The dash makes grim write the image to standard output, where run() collects it.
std::optional<std::string> WaylandSession::grab_png() const {
  return run("env WAYLAND_DISPLAY=" + quote(wayland_display_) + " XDG_RUNTIME_DIR=" + quote(runtime_dir_.string()) +
             " grim - 2>/dev/null");
}

}  // namespace brunq::test
