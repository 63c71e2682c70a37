// The calendar side of meeting awareness: which event comes next, reminders on the prompt card, the task that
// keeps the signed-in user's events and publishes them, and the event a starting meeting belongs to.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "awareness/awareness_state.h"
#include "awareness/calendar_event.h"
#include "awareness/prompt_card.h"
#include "host/host.h"

namespace brunq::core {
class AppState;
}

namespace brunq::awareness {

inline constexpr std::string_view kEventsPath = "/calendars/events";
inline constexpr auto kCalendarPassWait = std::chrono::seconds(10);
inline constexpr auto kCalendarFetchPeriod = std::chrono::seconds(300);
inline constexpr auto kReminderLife = std::chrono::seconds(90);

// Whole seconds from `now` to `t`, truncated toward zero.
std::int64_t whole_seconds_until(base::SystemTime now, base::SystemTime t);

// The next event worth a reminder or a match: not all-day, not cancelled, not declined (exactly
// "declined"), with a join link or another attendee, not ended, starting within a day; the earliest start,
// the service's order among equal starts. Null when none.
const Event* upcoming_event(const std::vector<Event>& events, base::SystemTime now);

// The UID (else the id), "|", the start's whole seconds since 1970: "abc|3600".
std::string reminder_key(const Event& event);
// The display name of a platform key ("zoom" -> "Zoom"); none for any other value.
std::optional<std::string> platform_display_name(const std::optional<std::string>& platform);
ReminderCard reminder_card(const Event& event);
// A reminder is due from 60 s before the start until 29 s after it.
inline bool reminder_window(std::int64_t seconds_to_start) { return seconds_to_start >= -29 && seconds_to_start <= 60; }

// The event a starting meeting belongs to.
struct CalendarMatch {
  std::optional<std::string> title;
  std::optional<std::string> ical_uid;
  std::optional<std::string> series_uid;
  bool operator==(const CalendarMatch&) const = default;
};

// The upcoming event when it starts within 300 s (or runs) and has not ended.
std::optional<CalendarMatch> matching_calendar_event(const std::vector<Event>& events, base::SystemTime now);
// The match from the events last published for the signed-in user; never fetches, never fails.
boost::asio::awaitable<std::optional<CalendarMatch>> current_calendar_match(core::AppState& state);

// What one calendar pass works with; the program's come from `calendar_deps`, tests give their own.
struct CalendarDeps {
  // The signed-in user's id (the access token's `sub`), none when signed out.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> user;
  std::function<boost::asio::awaitable<api::ApiResult>()> fetch;
  // Whether a meeting or voice note records now.
  std::function<boost::asio::awaitable<bool>()> recording_active;
  std::function<void(const PromptCard&)> show_card;
  // Starts `expire_reminder` for this key.
  std::function<void(std::string key)> spawn_expiry;
};

// The task's own state.
struct CalendarTaskState {
  std::vector<Event> events;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_fetch;
  std::optional<std::string> last_reminded;
};

// One pass, without its closing sleep.
boost::asio::awaitable<void> calendar_pass(AwarenessState& state, CalendarTaskState& task, const CalendarDeps& deps);
// The reminder check of a pass.
void check_reminder(AwarenessState& state, CalendarTaskState& task, const CalendarDeps& deps, bool recording = false);

// The program's dependencies: the service client of `app`, the prompt window on `host`, the runtime of the
// calling task for the expiries.
CalendarDeps calendar_deps(host::Host& host, core::AppState& app, boost::asio::any_io_executor executor);
// Passes one after another, 10 s apart, for the life of the process.
boost::asio::awaitable<void> calendar_task(host::Host& host, std::shared_ptr<core::AppState> app);
// After 90 s, hides the card when it is still the reminder with this key.
boost::asio::awaitable<void> expire_reminder(host::Host& host, std::shared_ptr<AwarenessState> state, std::string key);

}  // namespace brunq::awareness
