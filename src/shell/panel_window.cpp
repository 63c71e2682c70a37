#include "shell/panel_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace brunq::shell {

namespace {

int saturate(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), lo, hi));
}

int saturate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::atomic<bool>& panel_focusable() {
  static std::atomic<bool> flag{false};
  return flag;
}

host::HostResult<void> show_panel_window(host::Host& host, const store::Preferences& settings) {
  if (auto panel = host.window(kPanelLabel)) return panel->show();
  host::WindowOptions o;
  o.label = std::string(kPanelLabel);
  o.page = std::string(kPanelPage);
  o.title = "Brunq";
  o.width = kPanelWidth;
  o.height = kPanelHeight;
  o.visible = false;
  o.focused = false;
  o.focusable = false;  // as `panel_focusable`, false until a text card asks for focus
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.shadow = false;
  auto created = host.create_window(o);
  if (!created) return std::unexpected(created.error());
  host::Window& panel = **created;
  // Only where the desktop can do it: elsewhere the setting has nothing to turn on.
  if (settings.panel_hidden_from_share && host.capture_protection_supported()) {
    if (auto r = panel.set_capture_protection(true); !r) return r;
  }
  return panel.show();
}

void hide_panel_window(host::Host& host) {
  if (auto panel = host.window(kPanelLabel)) (void)panel->close();
  panel_focusable().store(false);
}

void apply_panel_capture_protection(host::Host& host, const store::Preferences& before,
                                    const store::Preferences& after) {
  if (before.panel_hidden_from_share == after.panel_hidden_from_share) return;
  if (auto panel = host.window(kPanelLabel)) (void)panel->set_capture_protection(after.panel_hidden_from_share);
}

PanelFit fit_panel_geometry(double scale, host::Position position, host::Size size,
                            const std::optional<host::Monitor>& monitor, double width, double height) {
  bool keeps_right = true;
  bool keeps_top = true;
  if (monitor) {
    // Integer halves truncated toward zero; sums in 64 bits so that no 32-bit value overflows.
    const std::int64_t centre_x = std::int64_t{position.x} + size.width / 2;
    const std::int64_t centre_y = std::int64_t{position.y} + size.height / 2;
    keeps_right = centre_x >= std::int64_t{monitor->position.x} + monitor->size.width / 2;
    keeps_top = centre_y < std::int64_t{monitor->position.y} + monitor->size.height / 2;
  }
  const double w = std::min(412.0, std::max(120.0, width));
  const double h = std::min(600.0, std::max(86.0, height));
  PanelFit fit;
  fit.size = host::Size{saturate(w * scale), saturate(h * scale)};
  fit.position.x = keeps_right ? saturate(std::int64_t{position.x} + size.width - fit.size.width) : position.x;
  fit.position.y = keeps_top ? position.y : saturate(std::int64_t{position.y} + size.height - fit.size.height);
  fit.keeps_top = keeps_top;
  return fit;
}

host::HostResult<bool> fit_panel_window(host::Host& host, double width, double height) {
  auto panel = host.window(kPanelLabel);
  if (!panel) return true;
  auto scale = panel->scale_factor();
  if (!scale) return std::unexpected(scale.error());
  auto position = panel->outer_position();
  if (!position) return std::unexpected(position.error());
  auto size = panel->outer_size();
  if (!size) return std::unexpected(size.error());
  auto monitor = panel->current_monitor();
  if (!monitor) return std::unexpected(monitor.error());
  const PanelFit fit = fit_panel_geometry(*scale, *position, *size, *monitor, width, height);
  if (auto r = panel->set_size(fit.size); !r) return std::unexpected(r.error());
  if (auto r = panel->set_position(fit.position); !r) return std::unexpected(r.error());
  return fit.keeps_top;
}

host::HostResult<void> focus_panel_window(host::Host& host, bool focus) {
  auto panel = host.window(kPanelLabel);
  if (!panel) return {};
  auto visible = panel->is_visible();
  if (!visible) return std::unexpected(visible.error());
  if (!*visible) return {};
  if (panel_focusable().exchange(focus) == focus) return {};
  if (auto r = panel->set_focusable(focus); !r) return r;
  if (focus) return panel->set_focus();
  return {};
}

}  // namespace brunq::shell
