// The live panel's window ("panel", page "panel.html"): showing and closing it, fitting it to its content from
// its anchor corner, whether it takes keyboard focus, and its capture protection. The window functions run on
// the main thread; `on_main` carries them there from a task of the async runtime.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host/host.h"
#include "store/preferences.h"

namespace brunq::shell {

inline constexpr std::string_view kPanelLabel = "panel";
inline constexpr std::string_view kPanelPage = "panel.html";
inline constexpr double kPanelWidth = 412;  // logical, the capsule alone
inline constexpr double kPanelHeight = 86;

// Whether the panel window accepts keyboard focus now: false at start and whenever the panel is closed.
std::atomic<bool>& panel_focusable();

// Shows "panel", creating it first when it does not exist (capture protection from `settings` where the
// host has it). The first failing step is the answer. Main thread.
host::HostResult<void> show_panel_window(host::Host& host, const store::Preferences& settings);
// Closes "panel" when it exists (a failure is ignored), then clears `panel_focusable`. Main thread.
void hide_panel_window(host::Host& host);
// Turns the panel's capture protection on or off when `panel_hidden_from_share` changed and the panel
// exists; failures are ignored. Main thread.
void apply_panel_capture_protection(host::Host& host, const store::Preferences& before, const store::Preferences& after);

// Where a fitted panel goes, in physical pixels, and whether its top edge stays fixed.
struct PanelFit {
  host::Size size;
  host::Position position;
  bool keeps_top = true;
};
// The fitting arithmetic: the requested logical size clamped to 120-412 x 86-600, scaled and truncated,
// anchored at the corner nearest the monitor's edges (no monitor: top right).
PanelFit fit_panel_geometry(double scale, host::Position position, host::Size size,
                            const std::optional<host::Monitor>& monitor, double width, double height);
// Fits "panel" to `width` x `height` logical pixels: reads scale, outer position, outer size and monitor (the
// first failure is the answer), sets the size, then the position. No panel: true. Main thread.
host::HostResult<bool> fit_panel_window(host::Host& host, double width, double height);
// Makes the visible panel focusable (and focuses it) or not; nothing when it is absent or hidden, no window
// request when `panel_focusable` already holds `focus`. Main thread.
host::HostResult<void> focus_panel_window(host::Host& host, bool focus);

// Runs `fn` on the host's main thread and resumes the awaiting coroutine on its own executor with fn's
// result. `fn` is copied into the host's queue. Not a coroutine itself (see base/coro.h).
template <typename F>
auto on_main(host::Host& host, F fn) {
  using R = std::invoke_result_t<F&>;
  auto start = [&host, fn = std::move(fn)](auto handler) mutable {
    auto slot = std::make_shared<decltype(handler)>(std::move(handler));
    host.post([slot, fn]() mutable {
      auto result = std::make_shared<R>(fn());
      auto executor = boost::asio::get_associated_executor(*slot);
      boost::asio::post(executor, [slot, result] { std::move(*slot)(std::move(*result)); });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(std::move(start),
                                                                                      boost::asio::use_awaitable);
}

}  // namespace brunq::shell
