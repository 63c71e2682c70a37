#include "host/fake/fake_host.h"

#include "base/build_config.h"
#include "base/paths.h"
#include "host/autostart.h"
#include "host/url_scheme.h"

namespace brunq::host {

// ---------------------------------------------------------------------------------------------- FakeWindow

FakeWindow::FakeWindow(FakeHost& host, const WindowOptions& o) : host_(host), label_(o.label), page_(o.page) {
  visible_ = o.visible;
  focused_ = o.focused && o.visible;
  focusable_ = o.focusable;
  always_on_top_ = o.always_on_top;
  decorations_ = o.decorations;
  size_ = Size{static_cast<int>(o.width), static_cast<int>(o.height)};
  Monitor m = FakeHost::fake_monitor();
  if (o.x && o.y)
    position_ = Position{static_cast<int>(*o.x), static_cast<int>(*o.y)};
  else
    position_ = Position{(m.size.width - size_.width) / 2, (m.size.height - size_.height) / 2};
  monitor_ = m;
}

std::optional<HostError> FakeWindow::failure(std::string_view request) const {
  for (const auto& f : failing_)
    if (f == request) return HostError{std::string(request) + " failed"};
  return std::nullopt;
}

void FakeWindow::script_scale_factor(double scale) {
  std::lock_guard g(mutex_);
  scale_ = scale;
}
void FakeWindow::script_monitor(std::optional<Monitor> monitor) {
  std::lock_guard g(mutex_);
  monitor_ = std::move(monitor);
}
void FakeWindow::script_failure(std::string request, bool fails) {
  std::lock_guard g(mutex_);
  std::erase(failing_, request);
  if (fails) failing_.push_back(std::move(request));
}
std::vector<std::string> FakeWindow::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::string FakeWindow::url() const {
  std::lock_guard g(mutex_);
  return std::string(Bridge::kOrigin) + "/" + page_;
}

HostResult<void> FakeWindow::show() {
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  visible_ = true;
  return {};
}
HostResult<void> FakeWindow::hide() {
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  visible_ = false;
  focused_ = false;
  return {};
}
HostResult<void> FakeWindow::set_focus() {
  std::lock_guard g(mutex_);
  if (closed_) return std::unexpected(HostError{"window closed"});
  requests_.emplace_back("set_focus");
  if (auto f = failure("set_focus")) return std::unexpected(*f);
  focused_ = visible_ && focusable_;
  return {};
}
HostResult<void> FakeWindow::minimize() {
  std::lock_guard g(mutex_);
  minimized_ = true;
  return {};
}
HostResult<void> FakeWindow::unminimize() {
  std::lock_guard g(mutex_);
  minimized_ = false;
  return {};
}
HostResult<void> FakeWindow::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
    visible_ = false;
  }
  host_.remove_window(label_);
  return {};
}
HostResult<bool> FakeWindow::is_visible() const {
  std::lock_guard g(mutex_);
  if (auto f = failure("is_visible")) return std::unexpected(*f);
  return visible_;
}
HostResult<bool> FakeWindow::is_minimized() const {
  std::lock_guard g(mutex_);
  return minimized_;
}
HostResult<Position> FakeWindow::outer_position() const {
  std::lock_guard g(mutex_);
  if (auto f = failure("outer_position")) return std::unexpected(*f);
  return position_;
}
HostResult<Size> FakeWindow::outer_size() const {
  std::lock_guard g(mutex_);
  if (auto f = failure("outer_size")) return std::unexpected(*f);
  return size_;
}
HostResult<Size> FakeWindow::inner_size() const { return outer_size(); }
HostResult<double> FakeWindow::scale_factor() const {
  std::lock_guard g(mutex_);
  if (auto f = failure("scale_factor")) return std::unexpected(*f);
  return scale_;
}
HostResult<std::optional<Monitor>> FakeWindow::current_monitor() const {
  std::lock_guard g(mutex_);
  if (auto f = failure("current_monitor")) return std::unexpected(*f);
  return monitor_;
}
HostResult<std::optional<Monitor>> FakeWindow::primary_monitor() const {
  return std::optional<Monitor>(FakeHost::fake_monitor());
}
HostResult<std::vector<Monitor>> FakeWindow::available_monitors() const {
  return std::vector<Monitor>{FakeHost::fake_monitor()};
}
HostResult<void> FakeWindow::set_position(Position p) {
  std::lock_guard g(mutex_);
  requests_.emplace_back("set_position");
  if (auto f = failure("set_position")) return std::unexpected(*f);
  position_ = p;
  return {};
}
HostResult<void> FakeWindow::set_size(Size s) {
  std::lock_guard g(mutex_);
  requests_.emplace_back("set_size");
  if (auto f = failure("set_size")) return std::unexpected(*f);
  size_ = s;
  return {};
}
HostResult<void> FakeWindow::set_always_on_top(bool on) {
  std::lock_guard g(mutex_);
  always_on_top_ = on;
  return {};
}
HostResult<void> FakeWindow::set_focusable(bool on) {
  std::lock_guard g(mutex_);
  requests_.emplace_back("set_focusable");
  if (auto f = failure("set_focusable")) return std::unexpected(*f);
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
  if (!host_.capture_protection_supported())
    return std::unexpected(HostError{std::string(kCaptureProtectionUnsupported)});
  std::lock_guard g(mutex_);
  requests_.emplace_back("set_capture_protection");
  capture_protected_ = on;
  return {};
}
HostResult<void> FakeWindow::navigate(std::string_view page) {
  {
    std::lock_guard g(mutex_);
    page_ = std::string(page);
  }
  host_.bridge().forget_window(label_);
  return {};
}

json FakeWindow::describe() const {
  std::lock_guard g(mutex_);
  return json{{"label", label_},
              {"url", std::string(Bridge::kOrigin) + "/" + page_},
              {"visible", visible_},
              {"minimized", minimized_},
              {"focused", focused_},
              {"focusable", focusable_},
              {"capture_protected", capture_protected_},
              {"always_on_top", always_on_top_},
              {"decorations", decorations_},
              {"theme", theme_ ? json(*theme_) : json(nullptr)},
              {"x", position_.x},
              {"y", position_.y},
              {"width", size_.width},
              {"height", size_.height}};
}

// ------------------------------------------------------------------------------------------------ FakeHost

FakeHost::FakeHost() : FakeHost(Options{}) {}

FakeHost::FakeHost(Options options) : main_thread_(std::this_thread::get_id()) {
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
  if (handlers_.setup) post([this] { handlers_.setup(); });
}

bool FakeHost::run_one(std::chrono::milliseconds timeout) {
  std::function<void()> job;
  {
    std::unique_lock lock(queue_mutex_);
    if (!queue_cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  return true;
}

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
  queue_cv_.notify_one();
}

std::shared_ptr<Window> FakeHost::window(std::string_view label) {
  std::lock_guard g(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> FakeHost::window_labels() const {
  std::lock_guard g(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

HostResult<std::shared_ptr<Window>> FakeHost::create_window(const WindowOptions& options) {
  std::lock_guard g(mutex_);
  if (windows_.contains(options.label))
    return std::unexpected(HostError{"a window with the label " + options.label + " already exists"});
  auto w = std::make_shared<FakeWindow>(*this, options);
  windows_[options.label] = w;
  return std::shared_ptr<Window>(w);
}

void FakeHost::remove_window(const std::string& label) {
  {
    std::lock_guard g(mutex_);
    windows_.erase(label);
  }
  bridge_->forget_window(label);
}

void FakeHost::emit(std::string_view event, const ordered_json& payload) {
  post([this, e = Emitted{"", std::string(event), payload}] {
    if (on_emit) on_emit(e);
    bridge_->deliver_now({}, e.event, e.payload);
  });
}

void FakeHost::emit_to(std::string_view label, std::string_view event, const ordered_json& payload) {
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
    if (i.checked) item["checked"] = *i.checked;
    items.push_back(std::move(item));
  }
  std::lock_guard g(mutex_);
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
  shortcuts_.emplace_back(accelerator);
  return {};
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
  if (open_fails_) return std::unexpected(HostError{"no handler for this address"});
  opened_.emplace_back(url);
  return {};
}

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
  auto exe = current_executable();
  if (!exe) return std::unexpected(exe.error());
  auto r = register_url_scheme_desktop(scheme, "Brunq", base::data_home(), *exe);
  if (r) {
    std::lock_guard g(mutex_);
    schemes_.emplace_back(scheme);
  }
  return r;
}

void FakeHost::exit(int code) {
  std::lock_guard g(queue_mutex_);
  exit_requested_ = true;
  exit_code_ = code;
  queue_cv_.notify_all();
}

void FakeHost::restart() { exit(0); }

void FakeHost::deliver(std::string_view window_label, std::string_view event, std::int64_t listener_id,
                       const ordered_json& payload) {
  if (on_deliver) on_deliver(window_label, event, listener_id, payload);
}

HostResult<void> FakeHost::set_theme(std::string_view window_label, std::optional<std::string> theme) {
  std::lock_guard g(mutex_);
  auto it = windows_.find(window_label);
  if (it == windows_.end()) return std::unexpected(HostError{"window not found"});
  std::lock_guard wg(it->second->mutex_);
  it->second->theme_ = std::move(theme);
  return {};
}

HostResult<void> FakeHost::start_dragging(std::string_view window_label) {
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
    if (it != windows_.end()) return it->second->url();
  }
  return std::string(Bridge::kOrigin) + "/" + std::string(label) + ".html";
}

NavigationDecision FakeHost::navigate(std::string_view label, std::string_view url) {
  auto w = window(label);
  if (!w || !handlers_.navigation) return NavigationDecision::allow;
  return handlers_.navigation(*w, url);
}

HostResult<void> FakeHost::window_event(std::string_view label, WindowEvent& event) {
  auto w = window(label);
  if (!w) return std::unexpected(HostError{"window not found"});
  if (event.kind == WindowEventKind::moved) (void)w->set_position(event.position);
  if (event.kind == WindowEventKind::resized) (void)w->set_size(event.size);
  if (handlers_.window_event) handlers_.window_event(*w, event);
  if (event.kind == WindowEventKind::close_requested && !event.prevent_close) (void)w->close();
  return {};
}

void FakeHost::deep_link(std::vector<std::string> urls) {
  if (handlers_.deep_link) handlers_.deep_link(std::move(urls));
}

void FakeHost::second_launch(std::vector<std::string> args, std::string cwd) {
  if (handlers_.second_launch) handlers_.second_launch(std::move(args), std::move(cwd));
}

json FakeHost::dump(std::string_view what) const {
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
    return on ? json(*on) : json(nullptr);
  }
  if (what == "schemes") return json(schemes_);
  if (what == "notifications") return json(notifications_);
  return json(nullptr);
}

}  // namespace brunq::host
