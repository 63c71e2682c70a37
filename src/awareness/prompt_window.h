// The prompt window: storing the card, building, sizing, placing and showing the window, hiding it, and
// carrying out the card updates of call detection. Any thread: the window requests run on the main loop
// (inline when called there, else posted in order).
#pragma once

#include <optional>
#include <string_view>

#include "awareness/awareness_state.h"
#include "awareness/prompt_card.h"
#include "host/host.h"

namespace brunq::awareness {

inline constexpr std::string_view kPromptLabel = "prompt";
inline constexpr std::string_view kPromptCardEvent = "brunq://prompt-card";
inline constexpr std::string_view kStartMeetingEvent = "brunq://start-meeting";
inline constexpr std::string_view kEndMeetingEvent = "brunq://end-meeting";

// The window's logical size for a card: 460 × 104 for an offer, 560 × 104 for the others.
host::Size prompt_window_size(const PromptCard& card);
// The tallest the card's content may make the window (logical pixels): a fit never makes it shorter than the
// size of its card, nor taller than this.
inline constexpr double kPromptMaxHeight = 240;
// The window's logical height for content of `height` logical pixels: between the card's height and
// kPromptMaxHeight, rounded up; the card's height for a height that is not a finite number.
double prompt_fit_height(const PromptCard& card, double height);
// Makes the shown window as tall as prompt_fit_height of the current card (its width and top-left corner stay),
// so that a card whose texts wrap in a long language is shown whole. Main thread; nothing without a window or a
// card.
host::HostResult<void> fit_prompt_window(host::Host& host, AwarenessState& state, double height);
// The window's top-left corner in physical pixels: 16 logical pixels from the top and right of the work area.
host::Position prompt_window_position(const host::Monitor& monitor, double logical_width);

// Stores the card (none also returns the card state to idle). A broken calls lock logs "calls lock" and
// changes nothing.
void set_prompt_card(AwarenessState& state, std::optional<PromptCard> card);
// Stores the card, then builds the window when missing, sizes, places, tells the pages and shows it. A failing
// window request logs a warning and ends the showing; the card stays stored.
void show_prompt_card(host::Host& host, AwarenessState& state, const PromptCard& card);
// Clears the card, then hides the window (it is never destroyed).
void hide_prompt_window(host::Host& host, AwarenessState& state);
// Keep: nothing; Show: show_prompt_card; Hide: hide_prompt_window; EndMeeting: hide, then
// "brunq://end-meeting" (null) to every page.
void apply_card_update(host::Host& host, AwarenessState& state, const CardUpdate& update);

// The card shown now, as JSON; null when none (or when the calls lock is broken).
nlohmann::ordered_json current_prompt_card_json(AwarenessState& state);

}  // namespace brunq::awareness
