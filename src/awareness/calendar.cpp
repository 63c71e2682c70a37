/*
 * Keeps the signed-in user's calendar events fresh and turns the next one into a reminder card or
 * a match for a starting meeting. calendar_task repeats calendar_pass, which checks the user,
 * fetches when due, publishes a copy to the shared cache and lets check_reminder decide on a card.
 * current_calendar_match reads that cache under calendar_mutex and uses it only when its owner is
 * the current user. CalendarTaskState belongs to the task alone and has no lock.
 */
#include "awareness/calendar.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/api_client.h"
#include "api/token_claim.h"
#include "awareness/log_targets.h"
#include "awareness/prompt_window.h"
#include "base/log.h"
#include "core/app_state.h"

namespace brunq::awareness {

namespace {

// True when `text` holds nothing but Unicode white space (or nothing).
bool is_blank(std::string_view text) {
  // U8_NEXT moves i past one code point and gives a negative c for ill-formed bytes, so broken
  // UTF-8 counts as text, not as blank.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::optional<std::string> user_of(const std::optional<api::Tokens>& tokens) {
  if (!tokens) return std::nullopt;
  return api::token_claim(tokens->access_token, "sub");
}

}  // namespace

std::int64_t whole_seconds_until(base::SystemTime now, base::SystemTime t) {
  // Truncation makes 300.9 s count as 300, so such an event still passes the 300 s limit in
  // matching_calendar_event; half a second after the start counts as 0.
  return std::chrono::duration_cast<std::chrono::seconds>(t - now).count();
}

// The result points into `events` and holds only until that vector changes. A running event has a
// negative distance and stays eligible until its end.
const Event* upcoming_event(const std::vector<Event>& events, base::SystemTime now) {
  const Event* best = nullptr;
  for (const auto& e : events) {
    if (e.is_all_day || e.is_cancelled || e.response_status == "declined") continue;
    const bool reachable =
        e.join_url || std::any_of(e.attendees.begin(), e.attendees.end(), [](const Attendee& a) { return !a.is_self; });
    if (!reachable || !(now < e.end_at) || whole_seconds_until(now, e.start_at) >= 86400) continue;
    // The first of the earliest start: a later equal start does not replace it.
    if (!best || e.start_at < best->start_at) best = &e;
  }
  return best;
}

// Occurrences of a series can share a UID, so the start tells them apart; an event moved to
// another time gets a new key.
std::string reminder_key(const Event& event) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(event.start_at.time_since_epoch()).count();
  return event.ical_uid.value_or(event.id) + "|" + std::to_string(seconds);
}

std::optional<std::string> platform_display_name(const std::optional<std::string>& platform) {
  if (!platform) return std::nullopt;
  if (*platform == "zoom") return "Zoom";
  if (*platform == "google_meet") return "Google Meet";
  if (*platform == "teams" || *platform == "microsoft_teams") return "Microsoft Teams";
  if (*platform == "webex") return "Webex";
  if (*platform == "slack") return "Slack";
  return std::nullopt;
}

ReminderCard reminder_card(const Event& event) {
  ReminderCard card;
  card.event_id = reminder_key(event);
  card.title = event.untitled ? std::string() : event.title;
  card.platform = platform_display_name(event.platform);
  // Counts the attendees other than the user but names only the first two: with the user, A, B and
  // C, `with` holds A and B, `others` is 3 and `extra` is 1.
  std::uint64_t others = 0;
  for (const auto& a : event.attendees) {
    if (a.is_self) continue;
    ++others;
    if (card.with.size() < 2) card.with.push_back(a.name && !is_blank(*a.name) ? *a.name : a.email);
  }
  card.extra = others - card.with.size();
  card.seconds = 60;
  return card;
}

std::optional<CalendarMatch> matching_calendar_event(const std::vector<Event>& events, base::SystemTime now) {
  const Event* e = upcoming_event(events, now);
  if (!e || whole_seconds_until(now, e->start_at) > 300 || now >= e->end_at) return std::nullopt;
  CalendarMatch m;
  if (!e->untitled && !is_blank(e->title)) m.title = e->title;
  if (e->ical_uid && !e->ical_uid->empty()) m.ical_uid = e->ical_uid;
  if (e->is_recurring) m.series_uid = m.ical_uid;
  return m;
}

boost::asio::awaitable<std::optional<CalendarMatch>> current_calendar_match(core::AppState& app) {
  if (!app.awareness || !app.api_client) co_return std::nullopt;
  auto user = user_of(co_await app.api_client->session_tokens());
  if (!user) co_return std::nullopt;
  AwarenessState& state = *app.awareness;
  // The lock covers the matching too, since the events are read in place; nothing is awaited while
  // it is held.
  std::lock_guard lock(state.calendar_mutex);
  if (!state.calendar_cache || state.calendar_cache->owner != *user) co_return std::nullopt;
  co_return matching_calendar_event(state.calendar_cache->events, state.clock.wall());
}

void check_reminder(AwarenessState& state, CalendarTaskState& task, const CalendarDeps& deps, bool recording) {
  const base::SystemTime now = state.clock.wall();
  const Event* candidate = upcoming_event(task.events, now);
  if (!candidate) return;
  ReminderCard card = reminder_card(*candidate);
  if (!reminder_window(whole_seconds_until(now, candidate->start_at)) || task.last_reminded == card.event_id) return;
  // Marked before the recording and card checks, so a reminder held back by either does not turn
  // up on a later pass.
  task.last_reminded = card.event_id;
  if (recording) return;
  // Stays true when the calls lock gives no state, so no card is shown then. The lock ends with
  // the if statement, before show_card makes its window request.
  bool card_up = true;
  if (auto calls = state.calls.lock()) card_up = (*calls)->current_card.has_value();
  // Shown only when no card is up; a reminder that finds one is dropped for good.
  if (!card_up) deps.show_card(card);
  deps.spawn_expiry(card.event_id);
}

boost::asio::awaitable<void> calendar_pass(AwarenessState& state, CalendarTaskState& task, const CalendarDeps& deps) {
  auto user = co_await deps.user();
  auto set_cache = [&state](std::optional<AwarenessState::CalendarCache> value) {
    std::lock_guard lock(state.calendar_mutex);
    state.calendar_cache = std::move(value);
  };
  if (!user) {
    task.events.clear();
    task.last_fetch.reset();
    set_cache(std::nullopt);
    co_return;
  }
  // Clears another user's events before the fetch, because a failed fetch can keep task.events,
  // and they would then be published under the new user's id.
  if (task.last_fetch && task.last_fetch->first != *user) {
    task.events.clear();
    task.last_reminded.reset();
    task.last_fetch.reset();
    set_cache(std::nullopt);
  }
  // A reading earlier than the last fetch (a clock that went back) is not due.
  const bool due = !task.last_fetch || state.clock.monotonic() - task.last_fetch->second >= kCalendarFetchPeriod;
  if (due) {
    auto answer = co_await deps.fetch();
    if (answer)
      task.events = read_events(*answer);
    else if (answer.error().status == 403 || answer.error().status == 404)
      task.events.clear();
    else
      base::log::info(log_targets::calendar, "calendar: couldn't read the events: {}", answer.error().message);
    // Set after a failed fetch as well, so the next try also waits 300 s. The events kept or
    // cleared above are published again either way.
    task.last_fetch = std::pair{*user, state.clock.monotonic()};
    set_cache(AwarenessState::CalendarCache{*user, task.events});
  }
  bool recording = false;
  if (deps.recording_active) recording = co_await deps.recording_active();
  check_reminder(state, task, deps, recording);
}

boost::asio::awaitable<void> expire_reminder(host::Host& host, std::shared_ptr<AwarenessState> state, std::string key) {
  co_await state->clock.sleep(kReminderLife);
  bool ours = false;
  // The key is compared because another card may have taken this reminder's place during the wait.
  // The lock is released before the window call below.
  if (auto calls = state->calls.lock())
    if ((*calls)->current_card)
      if (const auto* r = std::get_if<ReminderCard>(&*(*calls)->current_card)) ours = r->event_id == key;
  if (ours) hide_prompt_window(host, *state);
}

// The callbacks hold `host` by reference, so it must outlive them and the expiries they start; the
// awareness state is kept alive by shared ownership.
CalendarDeps calendar_deps(host::Host& host, core::AppState& app, boost::asio::any_io_executor executor) {
  CalendarDeps deps;
  auto client = app.api_client;
  deps.user = [client]() -> boost::asio::awaitable<std::optional<std::string>> {
    co_return user_of(co_await client->session_tokens());
  };
  deps.fetch = [client]() -> boost::asio::awaitable<api::ApiResult> {
    co_return co_await client->get_json(std::string(kEventsPath));
  };
  std::shared_ptr<AwarenessState> state = app.awareness;
  deps.recording_active = [state]() -> boost::asio::awaitable<bool> {
    auto query = state->recording_query();
    if (!query) co_return false;
    co_return (co_await query()).active;
  };
  deps.show_card = [&host, state](const PromptCard& card) { show_prompt_card(host, *state, card); };
  deps.spawn_expiry = [&host, state, executor](std::string key) {
    boost::asio::co_spawn(executor, expire_reminder(host, state, std::move(key)), boost::asio::detached);
  };
  return deps;
}

boost::asio::awaitable<void> calendar_task(host::Host& host, std::shared_ptr<core::AppState> app) {
  // deps and task live in this coroutine's frame, so the references each pass takes stay valid
  // across its awaits.
  const CalendarDeps deps = calendar_deps(host, *app, co_await boost::asio::this_coro::executor);
  CalendarTaskState task;
  for (;;) {
    co_await calendar_pass(*app->awareness, task, deps);
    co_await app->awareness->clock.sleep(kCalendarPassWait);
  }
}

}  // namespace brunq::awareness
