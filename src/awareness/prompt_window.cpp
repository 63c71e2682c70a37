/*
 * Keeps the stored card and the prompt window in step. Showing and hiding first change the card
 * under the calls lock, release it, and then hand the window work to the main loop, so the state
 * can be ahead of the screen for a while. Sizes start as logical pixels and are multiplied by a
 * scale factor for the window requests. Failures while showing are logged, whereas those of a fit
 * go back to the caller.
 */
#include "awareness/prompt_window.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "awareness/log_targets.h"
#include "base/coro.h"
#include "base/log.h"
#include "base/pixels.h"

namespace brunq::awareness {

namespace {

// Runs `fn` on the main loop: at once when already there, else posted behind earlier requests.
void on_main(host::Host& host, std::function<void()> fn) {
  if (host.on_main_thread())
    fn();
  else
    host.post(std::move(fn));
}

host::WindowOptions prompt_window_options(host::Size logical) {
  auto o = host::floating_window_options(std::string(kPromptLabel), "prompt.html", logical.width, logical.height);
  o.skip_taskbar = true;
  o.shadow = false;
  return o;
}

// Steps 3 to 8 of showing a card; main thread. The first failing request ends them.
host::HostResult<void> put_window_up(host::Host& host, host::Size logical, const nlohmann::json& card_json) {
  auto window = host.window(kPromptLabel);
  if (!window) {
    BRUNQ_TRY(std::shared_ptr<host::Window> built, host.create_window(prompt_window_options(logical)));
    window = std::move(built);
    // Keeping the card out of screen captures is not available on every desktop (X11, Wayland); there the
    // card is shown anyway. Any other failure of the request fails the build.
    if (auto p = window->set_capture_protection(true); !p && p.error().kind != host::HostErrorKind::not_supported)
      return std::unexpected(p.error());
  }
  BRUNQ_TRY(double scale, window->scale_factor());
  BRUNQ_TRY_VOID(window->set_size({base::ts(logical.width * scale), base::ts(logical.height * scale)}));
  BRUNQ_TRY(std::optional<host::Monitor> monitor, window->primary_monitor());
  // With no primary monitor the window is shown wherever it already is.
  if (monitor) {
    BRUNQ_TRY_VOID(window->set_position(prompt_window_position(*monitor, logical.width)));
  }
  // The card goes out before show(); the other way round, a reused window could come up with its
  // previous card.
  host.emit(kPromptCardEvent, card_json);
  return window->show();
}

}  // namespace

host::Size prompt_window_size(const PromptCard& card) {
  return {std::holds_alternative<OfferCard>(card) ? 460 : 560, 104};
}

double prompt_fit_height(const PromptCard& card, double height) {
  const double least = prompt_window_size(card).height;
  // NaN would pass through std::clamp unchanged, so it has to be caught first.
  if (!std::isfinite(height)) return least;
  // For an offer, whose least height is 104, content of 130.2 gives 131, 90 gives 104 and 300
  // gives 240.
  return std::clamp(std::ceil(height), least, kPromptMaxHeight);
}

host::HostResult<void> fit_prompt_window(host::Host& host, AwarenessState& state, double height) {
  std::optional<PromptCard> card;
  // Copies the card so that the lock is not held during the window requests; a broken lock ends
  // like a missing card.
  if (auto calls = state.calls.lock(); calls) card = (*calls)->current_card;
  auto window = host.window(kPromptLabel);
  if (!window || !card) return {};
  BRUNQ_TRY(double scale, window->scale_factor());
  BRUNQ_TRY(host::Size size, window->inner_size());
  const auto physical = base::ts(prompt_fit_height(*card, height) * scale);
  // Compared in physical pixels, so a repeated fit to the same height sends no resize.
  if (size.height == physical) return {};
  return window->set_size({size.width, physical});
}

host::Position prompt_window_position(const host::Monitor& monitor, double logical_width) {
  const double scale = monitor.scale_factor;
  const std::int32_t margin = base::ts(16 * scale);
  const std::int32_t w = base::ts(logical_width * scale);
  // Wrapping 32-bit arithmetic, as the window system's coordinates are; nothing clamps the result.
  auto add = [](std::int32_t a, std::int32_t b) {
    // Added as unsigned because signed overflow is undefined in C++, while unsigned values wrap.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  auto sub = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
  };
  const auto& work = monitor.work_position;
  // At scale 2, a work area at (0, 50) that is 3840 wide and a 460 wide card give x = 3840 - 920 -
  // 32 = 2888 and y = 50 + 32 = 82.
  return {sub(sub(add(work.x, monitor.work_size.width), w), margin), add(work.y, margin)};
}

void set_prompt_card(AwarenessState& state, std::optional<PromptCard> card) {
  auto calls = state.calls.lock();
  if (!calls) {
    base::log::error(log_targets::calls, "{}", kCallsLockText);
    return;
  }
  if (!card) (*calls)->card_state = CardIdle{};
  (*calls)->current_card = std::move(card);
}

void show_prompt_card(host::Host& host, AwarenessState& state, const PromptCard& card) {
  set_prompt_card(state, card);
  host::Size logical = prompt_window_size(card);
  nlohmann::json card_json = prompt_card_json(card);
  // The posted work may run after this function returns, so it owns the size and the JSON; `host`
  // is held by reference and must outlive it.
  on_main(host, [&host, logical, card_json = std::move(card_json)] {
    auto shown = put_window_up(host, logical, card_json);
    if (!shown) base::log::warn(log_targets::calls, "calls: couldn't show the card: {}", shown.error().message);
  });
}

void hide_prompt_window(host::Host& host, AwarenessState& state) {
  set_prompt_card(state, std::nullopt);
  on_main(host, [&host] {
    if (auto window = host.window(kPromptLabel)) (void)window->hide();
  });
}

void apply_card_update(host::Host& host, AwarenessState& state, const CardUpdate& update) {
  if (std::holds_alternative<KeepCard>(update)) return;
  if (const auto* show = std::get_if<ShowCard>(&update)) return show_prompt_card(host, state, show->card);
  hide_prompt_window(host, state);
  // Off the main loop the hide is only queued at this point, so the event may go out before the
  // window disappears.
  if (std::holds_alternative<EndMeeting>(update)) host.emit(kEndMeetingEvent, nullptr);
}

nlohmann::ordered_json current_prompt_card_json(AwarenessState& state) {
  auto calls = state.calls.lock();
  // Reads the stored card, not the window, so a card whose showing failed is still answered.
  if (!calls || !(*calls)->current_card) return nullptr;
  return prompt_card_json(*(*calls)->current_card);
}

}  // namespace brunq::awareness
