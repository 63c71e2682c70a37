/*
 * Simulates a window system in memory: window requests update plain fields, and many of them are
 * also logged for later inspection. Posted work waits in one queue under queue_mutex_ until the
 * owner pumps it with run_one or run_until_idle, and emitted events reach the bridge through that
 * queue. Windows, screen, tray and shortcuts share the host's mutex_, while each window has a lock
 * of its own. Where both are needed the host's is taken first, so window code calls into the host
 * only while its own lock is free.
 */
#include "host/fake/fake_host.h"

#include <algorithm>
#include <limits>

#include "base/build_config.h"
#include "base/coro.h"
#include "base/paths.h"
#include "host/autostart.h"
#include "host/url_scheme.h"

namespace brunq::host {

// ---------------------------------------------------------------------------------------------- FakeWindow

FakeWindow::FakeWindow(FakeHost& host, const WindowOptions& o, const std::optional<Monitor>& screen)
    : host_(host), label_(o.label), page_(o.page) {
  visible_ = o.visible;
  // A window created hidden starts without focus, even when the options ask for it.
  focused_ = o.focused && o.visible;
  focusable_ = o.focusable;
  always_on_top_ = o.always_on_top;
  decorations_ = o.decorations;
  double scale = screen ? screen->scale_factor : 1.0;
  // Logical sizes become physical ones and the fraction is cut off: a width of 801 at scale 1.25
  // gives 1001.
  size_ = Size{static_cast<int>(o.width * scale), static_cast<int>(o.height * scale)};
  // Both coordinates are needed to place the window; with only one it is centred. An 1100 x 760
  // window on a 1920 x 1080 monitor at the origin lands at (410, 160).
  if (o.x && o.y)
    position_ = Position{static_cast<int>(*o.x * scale), static_cast<int>(*o.y * scale)};
  else if (screen)
    position_ = Position{screen->position.x + (screen->size.width - size_.width) / 2,
                         screen->position.y + (screen->size.height - size_.height) / 2};
}

// Takes the host's mutex_ through record_request, so it must not be called with the window's
// mutex_ held: dump takes the two in the opposite order, and the threads could deadlock.
void FakeWindow::record(json request) const {
  request["window"] = label_;
  host_.record_request(std::move(request));
}

std::string FakeWindow::url() const {
  std::lock_guard g(mutex_);
  return std::string(Bridge::kOrigin) + "/" + page_;
}

// The request is logged before the closed check, so showing a closed window still leaves an entry
// although it answers an error.
HostResult<void> FakeWindow::show() {
  record(json{{"request", "show"}});
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  visible_ = true;
  return {};
}
HostResult<void> FakeWindow::hide() {
  record(json{{"request", "hide"}});
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  visible_ = false;
  // A hidden window cannot keep the focus; a later show does not give it back.
  focused_ = false;
  return {};
}
HostResult<void> FakeWindow::set_focus() {
  // A simulated failure returns before the logging, so the failed attempt does not appear in
  // window_requests. The other setters with a failure flag in FakeScreen follow the same order,
  // except capture protection.
  if (host_.screen().set_focus_fails) return std::unexpected(HostError{"the window could not be focused"});
  record(json{{"request", "set_focus"}});
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  // Focusing a hidden or unfocusable window succeeds but leaves it unfocused, so success alone
  // does not prove that it has the focus.
  focused_ = visible_ && focusable_;
  return {};
}
// Unlike unminimize, this changes the state without logging a request.
HostResult<void> FakeWindow::minimize() {
  std::lock_guard g(mutex_);
  minimized_ = true;
  return {};
}
HostResult<void> FakeWindow::unminimize() {
  record(json{{"request", "unminimize"}});
  std::lock_guard g(mutex_);
  minimized_ = false;
  return {};
}
// The host's map gives up its reference in remove_window, which still reads label_ afterwards, so
// the caller must hold a shared_ptr to the window during the call.
HostResult<void> FakeWindow::close() {
  record(json{{"request", "close"}});
  {
    // This scope ends before remove_window takes the host's mutex_, which keeps the lock order.
    std::lock_guard g(mutex_);
    closed_ = true;
    visible_ = false;
  }
  host_.remove_window(label_);
  return {};
}
HostResult<bool> FakeWindow::is_visible() const {
  if (host_.screen().is_visible_fails) return std::unexpected(HostError{"the visibility query failed"});
  std::lock_guard g(mutex_);
  return visible_;
}
HostResult<bool> FakeWindow::is_minimized() const {
  std::lock_guard g(mutex_);
  return minimized_;
}
HostResult<Position> FakeWindow::outer_position() const {
  if (host_.screen().outer_position_fails) return std::unexpected(HostError{"the position query failed"});
  std::lock_guard g(mutex_);
  return position_;
}
HostResult<Size> FakeWindow::outer_size() const {
  if (host_.screen().outer_size_fails) return std::unexpected(HostError{"the size query failed"});
  std::lock_guard g(mutex_);
  return size_;
}
// No window frame is modelled, so the inner size equals the outer one and fails with it.
HostResult<Size> FakeWindow::inner_size() const { return outer_size(); }
// The scale follows the monitor the window is on now, so moving it can change the answer while its
// physical size stays. Without a monitor, or when that query fails, it is 1.0.
HostResult<double> FakeWindow::scale_factor() const {
  if (host_.screen().scale_factor_fails) return std::unexpected(HostError{"the scale query failed"});
  auto m = current_monitor();
  return m && *m ? (*m)->scale_factor : 1.0;
}
HostResult<std::optional<Monitor>> FakeWindow::current_monitor() const {
  Position p;
  Size s;
  {
    // Position and size are copied under one lock so that they belong together, and the lock is
    // released before the host is asked.
    std::lock_guard g(mutex_);
    p = position_;
    s = size_;
  }
  // One copy of the screen serves both checks, so they see the same settings even if set_screen
  // runs in between.
  FakeScreen screen = host_.screen();
  if (screen.current_monitor_fails) return std::unexpected(HostError{"the monitor query failed"});
  if (screen.no_current_monitor) return std::optional<Monitor>();
  return host_.monitor_for(p, s);
}
HostResult<std::optional<Monitor>> FakeWindow::primary_monitor() const {
  FakeScreen screen = host_.screen();
  if (screen.primary_monitor_fails) return std::unexpected(HostError{"the monitor query failed"});
  // An index past the end of the list counts as having no primary monitor, not as an error.
  if (!screen.primary || *screen.primary >= screen.monitors.size()) return std::optional<Monitor>();
  return std::optional<Monitor>(screen.monitors[*screen.primary]);
}
HostResult<std::vector<Monitor>> FakeWindow::available_monitors() const { return host_.screen().monitors; }
HostResult<void> FakeWindow::set_position(Position p) {
  if (host_.screen().set_position_fails) return std::unexpected(HostError{"the window could not be moved"});
  record(json{{"request", "set_position"}, {"x", p.x}, {"y", p.y}});
  std::lock_guard g(mutex_);
  // The position is stored as given, without clamping it to a monitor.
  position_ = p;
  return {};
}
HostResult<void> FakeWindow::set_size(Size s) {
  if (host_.screen().set_size_fails) return std::unexpected(HostError{"the window could not be resized"});
  record(json{{"request", "set_size"}, {"width", s.width}, {"height", s.height}});
  std::lock_guard g(mutex_);
  size_ = s;
  return {};
}
HostResult<void> FakeWindow::set_always_on_top(bool on) {
  record(json{{"request", "set_always_on_top"}, {"on", on}});
  std::lock_guard g(mutex_);
  always_on_top_ = on;
  return {};
}
HostResult<void> FakeWindow::set_focusable(bool on) {
  if (host_.screen().set_focusable_fails) return std::unexpected(HostError{"the focusability could not be changed"});
  record(json{{"request", "set_focusable"}, {"on", on}});
  std::lock_guard g(mutex_);
  focusable_ = on;
  return {};
}
HostResult<void> FakeWindow::set_decorations(bool on) {
  std::lock_guard g(mutex_);
  decorations_ = on;
  return {};
}
HostResult<void> FakeWindow::set_ignore_cursor_events(bool on) {
  std::lock_guard g(mutex_);
  ignore_cursor_ = on;
  return {};
}
HostResult<void> FakeWindow::set_capture_protection(bool on) {
  // Logged before the support check, so a refused request is listed too. Switching protection off
  // succeeds even where it is not supported.
  record(json{{"request", "set_capture_protection"}, {"on", on}});
  if (on && !host_.screen().capture_protection)
    return std::unexpected(HostError{std::string(kCaptureProtectionUnsupported), HostErrorKind::not_supported});
  std::lock_guard g(mutex_);
  capture_protected_ = on;
  return {};
}
// Changes the page and makes the bridge forget the window, without consulting the navigation
// handler; FakeHost::navigate does the reverse and only asks the handler.
HostResult<void> FakeWindow::navigate(std::string_view page) {
  {
    std::lock_guard g(mutex_);
    page_ = std::string(page);
  }
  host_.bridge().forget_window(label_);
  return {};
}

// Runs under the host's mutex_ when called from dump, so it must not call back into the host.
// Theme and capture protection are null until a value has been set.
json FakeWindow::describe() const {
  std::lock_guard g(mutex_);
  return json{{"label", label_},
              {"url", std::string(Bridge::kOrigin) + "/" + page_},
              {"visible", visible_},
              {"minimized", minimized_},
              {"focused", focused_},
              {"focusable", focusable_},
              {"always_on_top", always_on_top_},
              {"decorations", decorations_},
              {"theme", theme_ ? json(*theme_) : json(nullptr)},
              {"capture_protected", capture_protected_ ? json(*capture_protected_) : json(nullptr)},
              {"x", position_.x},
              {"y", position_.y},
              {"width", size_.width},
              {"height", size_.height}};
}

// ------------------------------------------------------------------------------------------------ FakeHost

FakeHost::FakeHost() : FakeHost(Options{}) {}

// The constructing thread becomes the main thread that on_main_thread compares with. The screen
// must be filled in before create_window, which reads it to scale and centre the main window.
FakeHost::FakeHost(Options options) : main_thread_(std::this_thread::get_id()) {
  screen_.monitors = {fake_monitor()};
  screen_.primary = 0;
  bridge_ = std::make_unique<Bridge>(*this, *this, std::move(options.permissions));
  if (options.create_main) {
    WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Brunq";
    main.width = 1100;
    main.height = 760;
    main.min_width = 760;
    main.min_height = 520;
    (void)create_window(main);
  }
}

FakeHost::~FakeHost() = default;

void FakeHost::install(Handlers handlers, InvokeHandler app_invoke) {
  handlers_ = std::move(handlers);
  bridge_->set_app_invoke(std::move(app_invoke));
  // Setup is queued rather than called, so it runs only once the owner pumps the loop, and finds
  // the handlers and the bridge's command handler in place.
  if (handlers_.setup) post([this] { handlers_.setup(); });
}

bool FakeHost::run_one(std::chrono::milliseconds timeout) {
  std::function<void()> job;
  {
    std::unique_lock lock(queue_mutex_);
    if (!queue_cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
    // The job is moved out and the lock released before it runs, so a job can itself call post or
    // exit without deadlocking on queue_mutex_.
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  return true;
}

// Jobs that are queued by running jobs are run as well, so a job that keeps posting itself would
// prevent the return. A requested exit does not stop the loop.
void FakeHost::run_until_idle() {
  while (run_one(std::chrono::milliseconds(0))) {
  }
}

bool FakeHost::exit_requested() const {
  std::lock_guard g(queue_mutex_);
  return exit_requested_;
}
int FakeHost::exit_code() const {
  std::lock_guard g(queue_mutex_);
  return exit_code_;
}

void FakeHost::post(std::function<void()> fn) {
  {
    std::lock_guard g(queue_mutex_);
    queue_.push_back(std::move(fn));
  }
  // Notifying after the unlock spares the woken thread from waiting for the mutex at once.
  queue_cv_.notify_one();
}

// The returned shared_ptr keeps the window object usable even after it is closed and dropped from
// the map.
std::shared_ptr<Window> FakeHost::window(std::string_view label) {
  std::lock_guard g(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeHost::window_labels() const {
  std::lock_guard g(mutex_);
  std::vector<std::string> out;
  // The map is ordered, so labels come out sorted and not in order of creation.
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

HostResult<std::shared_ptr<Window>> FakeHost::create_window(const WindowOptions& options) {
  if (create_fails_.load()) return std::unexpected(HostError{"the window system refused the window"});
  std::lock_guard g(mutex_);
  // A duplicate label is refused, and the existing window stays as it was.
  if (windows_.contains(options.label))
    return std::unexpected(HostError{"a window with the label " + options.label + " already exists"});
  std::optional<Monitor> on;
  // The primary monitor is used when its index is valid, else the first one: index 2 with two
  // monitors falls back to monitor 0. With no monitors the window gets scale 1.0 and no centring.
  if (screen_.primary && *screen_.primary < screen_.monitors.size()) on = screen_.monitors[*screen_.primary];
  else if (!screen_.monitors.empty()) on = screen_.monitors.front();
  // The monitor is passed in because mutex_ is held here: a constructor that called screen() would
  // lock it a second time.
  auto w = std::make_shared<FakeWindow>(*this, options, on);
  windows_[options.label] = w;
  // Appended directly, since record_request would lock mutex_ again.
  window_requests_.push_back(json{{"window", options.label},
                                  {"request", "create"},
                                  {"visible", options.visible},
                                  {"focusable", options.focusable},
                                  {"always_on_top", options.always_on_top}});
  return std::shared_ptr<Window>(w);
}

void FakeHost::record_request(json request) {
  std::lock_guard g(mutex_);
  window_requests_.push_back(std::move(request));
}

json FakeHost::window_requests() const {
  std::lock_guard g(mutex_);
  return json(window_requests_);
}

void FakeHost::clear_window_requests() {
  std::lock_guard g(mutex_);
  window_requests_.clear();
}

void FakeHost::set_screen(FakeScreen screen) {
  std::lock_guard g(mutex_);
  // Existing windows keep their position and size; their monitor and scale are worked out afresh
  // at the next query.
  screen_ = std::move(screen);
}

FakeScreen FakeHost::screen() const {
  std::lock_guard g(mutex_);
  return screen_;
}

std::optional<Monitor> FakeHost::monitor_for(Position position, Size size) const {
  std::lock_guard g(mutex_);
  return monitor_for_locked(position, size);
}

// The monitor holding the window's centre, else the one whose rectangle is nearest to it.
std::optional<Monitor> FakeHost::monitor_for_locked(Position position, Size size) const {
  // Dividing by a long long widens the sum too, so coordinates near the int limits do not
  // overflow.
  long long cx = position.x + size.width / 2LL;
  long long cy = position.y + size.height / 2LL;
  const Monitor* best = nullptr;
  long long best_distance = std::numeric_limits<long long>::max();
  for (const auto& m : screen_.monitors) {
    long long left = m.position.x, top = m.position.y;
    long long right = left + m.size.width, bottom = top + m.size.height;
    // The right and bottom edges are exclusive. With a monitor from 0 to 1920, a centre at 1919
    // has distance 0 and one at 1920 has distance 1, so it belongs to a neighbour starting at
    // 1920.
    long long dx = cx < left ? left - cx : cx >= right ? cx - right + 1 : 0;
    long long dy = cy < top ? top - cy : cy >= bottom ? cy - bottom + 1 : 0;
    // The squared distance gives the same ranking as the real one, without a square root.
    long long d = dx * dx + dy * dy;
    // The strict comparison lets the earlier monitor in the list win a tie.
    if (d < best_distance) {
      best_distance = d;
      best = &m;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

void FakeHost::remove_window(const std::string& label) {
  {
    std::lock_guard g(mutex_);
    windows_.erase(label);
  }
  // Called after mutex_ is released, so the bridge is not entered with the records locked.
  bridge_->forget_window(label);
}

void FakeHost::emit(std::string_view event, const ordered_json& payload) {
  // The event name and payload are copied into the job, because the caller's views may be gone
  // when it runs. on_emit therefore sees events in queue order, not at the time of the call.
  post([this, e = Emitted{"", std::string(event), payload}] {
    if (on_emit) on_emit(e);
    bridge_->deliver_now({}, e.event, e.payload);
  });
}

void FakeHost::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
  // An empty label makes the same record and delivery as emit, that is, a broadcast.
  post([this, e = Emitted{std::string(label), std::string(event), payload}] {
    if (on_emit) on_emit(e);
    bridge_->deliver_now(e.target, e.event, e.payload);
  });
}

bool FakeHost::is_listening(std::string_view label, std::string_view event) const {
  return bridge_->is_listening(label, event);
}

void FakeHost::once_listening(std::string_view label, std::string_view event, std::function<void()> fn) {
  bridge_->once_listening(label, event, std::move(fn));
}

HostResult<void> FakeHost::set_tray_menu(std::string_view tray_id, const Menu& menu) {
  json items = json::array();
  for (const auto& i : menu.items) {
    json item{{"id", i.id}, {"label", i.label}, {"enabled", i.enabled}, {"separator", i.separator}};
    // The key is present only for items that have a checked state, so a plain item differs from an
    // unchecked one.
    if (i.checked) item["checked"] = *i.checked;
    items.push_back(std::move(item));
  }
  std::lock_guard g(mutex_);
  // Menu and tooltip are set separately under the tray's id, and the entry is created by whichever
  // comes first, so either key may be missing.
  tray_[std::string(tray_id)]["menu"] = std::move(items);
  return {};
}

HostResult<void> FakeHost::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  std::lock_guard g(mutex_);
  tray_[std::string(tray_id)]["tooltip"] = std::string(text);
  return {};
}

HostResult<void> FakeHost::register_shortcut(std::string_view accelerator) {
  std::lock_guard g(mutex_);
  // Shortcuts held elsewhere are checked first, so that error wins when an accelerator is in both
  // lists.
  if (std::find(taken_shortcuts_.begin(), taken_shortcuts_.end(), accelerator) != taken_shortcuts_.end())
    return std::unexpected(HostError{"another program holds " + std::string(accelerator)});
  if (std::find(shortcuts_.begin(), shortcuts_.end(), accelerator) != shortcuts_.end())
    return std::unexpected(HostError{"shortcut already registered: " + std::string(accelerator)});
  shortcuts_.emplace_back(accelerator);
  return {};
}

void FakeHost::set_taken_shortcuts(std::vector<std::string> accelerators) {
  std::lock_guard g(mutex_);
  // Affects later registrations only; a shortcut already registered here stays so.
  taken_shortcuts_ = std::move(accelerators);
}

bool FakeHost::press_shortcut(std::string_view accelerator, ShortcutState state) {
  {
    // The lock covers only the lookup, so the handler is free to register or unregister shortcuts.
    std::lock_guard g(mutex_);
    if (std::find(shortcuts_.begin(), shortcuts_.end(), accelerator) == shortcuts_.end()) return false;
  }
  if (handlers_.shortcut) handlers_.shortcut(accelerator, state);
  return true;
}

HostResult<void> FakeHost::unregister_all_shortcuts() {
  std::lock_guard g(mutex_);
  shortcuts_.clear();
  return {};
}

std::vector<std::string> FakeHost::registered_shortcuts() const {
  std::lock_guard g(mutex_);
  return shortcuts_;
}

HostResult<void> FakeHost::open_url(std::string_view url) {
  std::lock_guard g(mutex_);
  // A failed open leaves no entry in the opened list.
  if (open_fails_) return std::unexpected(HostError{"no handler for this address"});
  opened_.emplace_back(url);
  return {};
}

// Paths share the list and the failure switch with URLs, so "opened" shows both in the order of
// the calls.
HostResult<void> FakeHost::open_path(std::string_view path) { return open_url(path); }

HostResult<void> FakeHost::notify(std::string_view title, std::string_view body) {
  std::lock_guard g(mutex_);
  notifications_.push_back(json{{"title", title}, {"body", body}});
  return {};
}

// The real autostart entry, so that tests see the file; tests point XDG_CONFIG_HOME at a temporary folder.
HostResult<bool> FakeHost::autostart_enabled() const { return autostart_enabled_for(base::build::kAppId); }

HostResult<void> FakeHost::set_autostart(bool enabled) {
  return set_autostart_for(base::build::kAppId, "Brunq", enabled);
}

HostResult<void> FakeHost::register_url_scheme(std::string_view scheme) {
  // The real registration, so that tests see the desktop entry; tests point XDG_DATA_HOME at a temporary folder.
  BRUNQ_TRY(std::filesystem::path exe, current_executable());
  auto r = register_url_scheme_desktop(scheme, "Brunq", base::data_home(), exe);
  // Only a successful registration is recorded, and the lock is taken after the file work is done.
  if (r) {
    std::lock_guard g(mutex_);
    schemes_.emplace_back(scheme);
  }
  return r;
}

void FakeHost::exit(int code) {
  // Only notes the request for the owner to poll; queued jobs stay, and a second call replaces the
  // code.
  std::lock_guard g(queue_mutex_);
  exit_requested_ = true;
  exit_code_ = code;
  queue_cv_.notify_all();
}

void FakeHost::deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
                       const ordered_json& payload) {
  if (on_deliver) on_deliver(window_label, event, listener_id, payload);
}

HostResult<void> FakeHost::set_theme(std::string_view window_label, std::optional<std::string> theme) {
  std::lock_guard g(mutex_);
  auto it = windows_.find(window_label);
  if (it == windows_.end()) return std::unexpected(HostError{"window not found"});
  // Host lock first, then the window's, the same order as in dump. An empty theme clears the
  // earlier one.
  std::lock_guard wg(it->second->mutex_);
  it->second->theme_ = std::move(theme);
  return {};
}

HostResult<void> FakeHost::start_dragging(std::string_view window_label) {
  // Only checks that the window exists; its position does not change.
  if (!window(window_label)) return std::unexpected(HostError{"window not found"});
  return {};
}

Monitor FakeHost::fake_monitor() {
  Monitor m;
  m.name = "fake-0";
  m.position = {0, 0};
  m.size = {1920, 1080};
  m.work_position = {0, 0};
  m.work_size = {1920, 1050};
  m.scale_factor = 1.0;
  return m;
}

std::string FakeHost::page_url(std::string_view label) const {
  {
    std::lock_guard g(mutex_);
    auto it = windows_.find(label);
    // url() locks the window while the host's mutex_ is held, which fits the lock order.
    if (it != windows_.end()) return it->second->url();
  }
  return std::string(Bridge::kOrigin) + "/" + std::string(label) + ".html";
}

NavigationDecision FakeHost::navigate(std::string_view label, std::string_view url) {
  auto w = window(label);
  // With no such window or no handler there is nobody to object, so the navigation is allowed.
  if (!w || !handlers_.navigation) return NavigationDecision::allow;
  return handlers_.navigation(*w, url);
}

HostResult<void> FakeHost::window_event(std::string_view label, WindowEvent& event) {
  auto w = window(label);
  if (!w) return std::unexpected(HostError{"window not found"});
  // The new geometry is stored before the handler runs, so a handler that queries the window sees
  // it. Going through the setters also logs a request, and a simulated failure there leaves the
  // old value while the handler is still called.
  if (event.kind == WindowEventKind::moved) (void)w->set_position(event.position);
  if (event.kind == WindowEventKind::resized) (void)w->set_size(event.size);
  if (handlers_.window_event) handlers_.window_event(*w, event);
  // The handler receives the event by reference, so prevent_close is read only after it has
  // returned.
  if (event.kind == WindowEventKind::close_requested && !event.prevent_close) (void)w->close();
  return {};
}

void FakeHost::deep_link(std::vector<std::string> urls) {
  // Called at once on the caller's thread, not through the queue.
  if (handlers_.deep_link) handlers_.deep_link(std::move(urls));
}

void FakeHost::second_launch(std::vector<std::string> args, std::string cwd) {
  if (handlers_.second_launch) handlers_.second_launch(std::move(args), std::move(cwd));
}

json FakeHost::dump(std::string_view what) const {
  // Held for the whole dump, so the branches read the fields directly; getters such as
  // window_requests() would lock mutex_ again.
  std::lock_guard g(mutex_);
  if (what == "windows") {
    json out = json::object();
    for (const auto& [label, w] : windows_) out[label] = w->describe();
    return out;
  }
  if (what == "tray") return json(tray_);
  if (what == "shortcuts") return json(shortcuts_);
  if (what == "opened") return json(opened_);
  if (what == "autostart") {
    auto on = autostart_enabled_for(base::build::kAppId);
    // Null here means that the entry could not be read, as opposed to false for disabled.
    return on ? json(*on) : json(nullptr);
  }
  if (what == "schemes") return json(schemes_);
  if (what == "notifications") return json(notifications_);
  if (what == "window_requests") return json(window_requests_);
  // An unknown name answers null rather than an error.
  return json(nullptr);
}

}  // namespace brunq::host
