// Calendar events: the reader, the next event, reminders on the prompt card, the task's passes and the match
// at meeting start.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/api_client.h"
#include "awareness/calendar.h"
#include "base/encoding.h"
#include "core/app_state.h"
#include "awareness/prompt_window.h"
#include "host/fake/fake_host.h"
#include "support/log_capture.h"

namespace brunq::awareness {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Event times and the fixture's wall clock are set relative to this fixed instant, so results
// don't depend on the day the tests run.
const base::SystemTime kCalendarNow = *base::parse_rfc3339("2026-03-02T10:00:00Z");

std::string at(std::chrono::seconds from_now) { return base::format_rfc3339(kCalendarNow + from_now); }

// Leaves out the attendees, the platform and the all-day flag, which the reader accepts as absent.
// Null is another matter: the reader table shows it refused for attendees and is_all_day.
json event_json(std::string id, std::chrono::seconds start, std::chrono::seconds length = 1800s) {
  return json{{"id", id}, {"title", "Sync " + id}, {"start_at", at(start)}, {"end_at", at(start + length)},
              {"join_url", "https://meet.example.org/" + id}};
}

// Goes through the real reader, so test events get the same defaults as those from the service.
// The JSON must be valid, as the result is dereferenced unchecked.
Event event(std::string id, std::chrono::seconds start, std::chrono::seconds length = 1800s) {
  return *read_event(event_json(std::move(id), start, length));
}

TEST(CalendarReader, Table) {
  json good = event_json("a", 60s);
  // Changes one key on a fresh copy of the good event, so a case fails or passes for that key
  // alone.
  auto with = [&](const char* key, json value) {
    json j = good;
    j[key] = std::move(value);
    return j;
  };
  // An empty id list means the answer was refused. One malformed element refuses the whole answer,
  // even with good events on both sides of it, while unknown keys and a null platform are let
  // through.
  struct Case {
    const char* what;
    json answer;
    std::vector<std::string> ids;
  } cases[] = {
      {"the object form", {{"events", {good}}}, {"a"}},
      {"the bare array", json::array({good, event_json("b", 0s)}), {"a", "b"}},
      {"null title", {with("title", nullptr)}, {}},
      {"missing end", {[&] { json j = good; j.erase("end_at"); return j; }()}, {}},
      {"null attendees", {with("attendees", nullptr)}, {}},
      {"null is_all_day", {with("is_all_day", nullptr)}, {}},
      {"a number for a text", {with("platform", 5)}, {}},
      {"null optional text", {with("platform", nullptr)}, {"a"}},
      {"an extra key", {with("colour", "blue")}, {"a"}},
      {"an attendee without e-mail", {with("attendees", {{{"name", "Ann"}}})}, {}},
      {"one bad element among good ones", {good, with("start_at", "yesterday"), event_json("c", 0s)}, {}},
      {"an object without events", {{"items", {good}}}, {}},
      {"a text", "events", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& e : read_events(c.answer)) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
  // Any offset is read as the same instant.
  auto plus = read_event(with("start_at", "2026-03-02T15:30:00+05:30"));
  auto zulu = read_event(with("start_at", "2026-03-02T10:00:00Z"));
  ASSERT_TRUE(plus && zulu);
  // 15:30 less the offset of 5:30 is 10:00 UTC, the same instant as the "Z" form.
  EXPECT_EQ(plus->start_at, kCalendarNow);
  EXPECT_EQ(zulu->start_at, kCalendarNow);
  // Only the e-mail is required of an attendee: a missing or null name reads as none and a missing
  // is_self as false.
  auto attendees = read_event(with("attendees", {{{"email", "a@x.org"}}, {{"email", "b@x.org"}, {"name", nullptr},
                                                                           {"is_self", true}}}));
  ASSERT_TRUE(attendees);
  EXPECT_EQ(attendees->attendees,
            (std::vector<Attendee>{{"a@x.org", std::nullopt, false}, {"b@x.org", std::nullopt, true}}));
}

TEST(UpcomingEvent, Table) {
  auto changed = [](Event e, const std::function<void(Event&)>& f) {
    f(e);
    return e;
  };
  const Event base_event = event("x", 600s);
  // An event must start less than 24 hours (86,400 s) ahead and end after now. One that began 1200
  // s ago and lasts 1800 s has 600 s left and counts; one that began 1800 s ago ends exactly now
  // and does not. Without a join link it needs an attendee other than the user. The "declined"
  // status is compared with case, so "Declined" passes.
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::optional<std::string> id;
  } cases[] = {
      {"plain", {base_event}, "x"},
      {"all-day", {changed(base_event, [](Event& e) { e.is_all_day = true; })}, std::nullopt},
      {"cancelled", {changed(base_event, [](Event& e) { e.is_cancelled = true; })}, std::nullopt},
      {"declined", {changed(base_event, [](Event& e) { e.response_status = "declined"; })}, std::nullopt},
      {"Declined", {changed(base_event, [](Event& e) { e.response_status = "Declined"; })}, "x"},
      {"no link, only self",
       {changed(base_event, [](Event& e) { e.join_url.reset(); e.attendees = {{"me@x.org", "Me", true}}; })},
       std::nullopt},
      {"no link, another attendee",
       {changed(base_event, [](Event& e) { e.join_url.reset(); e.attendees = {{"o@x.org", std::nullopt, false}}; })},
       "x"},
      {"running", {event("r", -1200s, 1800s)}, "r"},
      {"ended", {event("r", -1800s, 1800s)}, std::nullopt},
      {"86,399 s ahead", {event("d", 86399s)}, "d"},
      {"86,400 s ahead", {event("d", 86400s)}, std::nullopt},
      {"earliest first", {event("late", 900s), event("early", 300s)}, "early"},
      {"equal starts keep the service's order", {event("first", 300s), event("second", 300s)}, "first"},
  };
  for (const auto& c : cases) {
    // A null result means that no event qualifies; it is turned into nullopt so that both outcomes
    // compare with the expected id.
    const Event* e = upcoming_event(c.events, kCalendarNow);
    EXPECT_EQ(e ? std::optional(e->id) : std::nullopt, c.id) << c.what;
  }
}

TEST(ReminderCard, Table) {
  Event e = event("id1", 60s);
  e.ical_uid = "abc";
  // A start 3600 s after the epoch makes the expected key easy to read: the uid, a bar and the
  // start in seconds give "abc|3600".
  e.start_at = base::SystemTime(3600s);
  e.attendees = {{"me@x.org", "Me", true},
                 {"ann@x.org", std::nullopt, false},
                 {"bo@x.org", "Bo", false},
                 {"cy@x.org", "Cy", false}};
  e.platform = "google_meet";
  ReminderCard card = reminder_card(e);
  // Comparing the dumped text also fixes the order of the keys and the form "60.0". The user is
  // skipped, the next two attendees are named (by e-mail where there is no name), and the
  // remaining one, Cy, is counted in "extra".
  EXPECT_EQ(prompt_card_json(card).dump(),
            R"({"kind":"reminder","event_id":"abc|3600","title":"Sync id1","platform":"Google Meet",)"
            R"("with":["ann@x.org","Bo"],"extra":1,"seconds":60.0})");

  // Names of only Unicode white space count as none; a real name is kept untrimmed.
  e.attendees = {{"nb@x.org", "\u00a0", false}, {"ideo@x.org", " \u3000", false}, {"d@x.org", " Di ", false}};
  // Without a uid the event's own id goes into the key. The untitled flag empties the card's title
  // even though the event still holds "Sync id1".
  e.ical_uid.reset();
  e.untitled = true;
  card = reminder_card(e);
  EXPECT_EQ(card.with, (std::vector<std::string>{"nb@x.org", "ideo@x.org"}));
  EXPECT_EQ(card.extra, 1u);
  EXPECT_EQ(card.event_id, "id1|3600");
  EXPECT_EQ(card.title, "");

  // Keys must match exactly: "Zoom" with a capital and the shortened "meet" have no display name,
  // while two different keys lead to Microsoft Teams.
  struct P {
    std::optional<std::string> key;
    std::optional<std::string> name;
  } platforms[] = {{"zoom", "Zoom"},          {"Zoom", std::nullopt},      {"meet", std::nullopt},
                   {"teams", "Microsoft Teams"}, {"microsoft_teams", "Microsoft Teams"}, {"webex", "Webex"},
                   {"slack", "Slack"},        {std::nullopt, std::nullopt}};
  for (const auto& p : platforms) EXPECT_EQ(platform_display_name(p.key), p.name) << p.key.value_or("none");
}

TEST(MatchingCalendarEvent, Table) {
  auto titled = [](std::string title, bool untitled) {
    Event e = event("t", 60s);
    e.title = std::move(title);
    e.untitled = untitled;
    return e;
  };
  auto uid = [](std::optional<std::string> u, bool recurring) {
    Event e = event("u", 60s);
    e.ical_uid = std::move(u);
    e.is_recurring = recurring;
    return e;
  };
  // A coming event matches up to and including 300 s before its start, and a running one matches
  // even 40 minutes in. An untitled or blank event still matches, but with an empty CalendarMatch,
  // which is not the same as nullopt. An empty uid counts as none, and the third field is filled
  // only for a recurring event that has a uid.
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::optional<CalendarMatch> match;
  } cases[] = {
      {"300 s ahead", {event("a", 300s)}, CalendarMatch{"Sync a", std::nullopt, std::nullopt}},
      {"301 s ahead", {event("a", 301s)}, std::nullopt},
      {"running 40 min, 20 left", {event("r", -2400s, 3600s)}, CalendarMatch{"Sync r", std::nullopt, std::nullopt}},
      {"an earlier running event beats the next", {event("next", 120s), event("run", -600s, 3600s)},
       CalendarMatch{"Sync run", std::nullopt, std::nullopt}},
      {"untitled", {titled("Real", true)}, CalendarMatch{}},
      {"blank title", {titled(" \u3000 ", false)}, CalendarMatch{}},
      {"empty uid", {uid("", true)}, CalendarMatch{"Sync u", std::nullopt, std::nullopt}},
      {"single with uid", {uid("U1", false)}, CalendarMatch{"Sync u", "U1", std::nullopt}},
      {"recurring with uid", {uid("U1", true)}, CalendarMatch{"Sync u", "U1", "U1"}},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matching_calendar_event(c.events, kCalendarNow), c.match) << c.what;
}

// A calendar task's passes with a manual clock, a scripted service and a record of cards and expiries.
class CalendarPasses : public ::testing::Test {
 public:
  // The callbacks read the fixture's members when they are called, so a test changes user, answer
  // or recording between passes and the next pass sees it. The lambdas are coroutines that reach
  // the fixture through their closure, which therefore has to outlive each call; deps keeps it for
  // the whole test.
  CalendarPasses() {
    deps.user = [this]() -> boost::asio::awaitable<std::optional<std::string>> { co_return user; };
    deps.fetch = [this]() -> boost::asio::awaitable<api::ApiResult> {
      ++fetches;
      co_return answer;
    };
    deps.recording_active = [this]() -> boost::asio::awaitable<bool> { co_return recording; };
    // Besides recording the key, this makes the card the current one. Later passes then find a
    // card up until the test resets current_card.
    deps.show_card = [this](const PromptCard& card) {
      shown.push_back(prompt_card_json(card)["event_id"]);
      (*state.calls.lock())->current_card = card;
    };
    // Only the key is noted and no timer runs, so a shown card never goes away by itself in these
    // tests.
    deps.spawn_expiry = [this](std::string key) { expiries.push_back(std::move(key)); };
  }

  // Runs a single pass to its end on an io_context of its own; get() rethrows anything the pass
  // threw. State and task live on between calls, which is how one pass affects the next.
  void pass() {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, calendar_pass(state, task, deps), boost::asio::use_future);
    io.run();
    f.get();
  }
  // Moves both clocks together, as real time would. Tests that need them to disagree change wall
  // or mono directly.
  void advance(std::chrono::seconds s) {
    wall += s;
    mono += s;
  }
  // nullopt means there is no cache at all, which differs from a cache whose event list is empty.
  std::optional<std::string> cache_owner() {
    std::lock_guard g(state.calendar_mutex);
    return state.calendar_cache ? std::optional(state.calendar_cache->owner) : std::nullopt;
  }

  base::SystemTime wall = kCalendarNow;
  // Starts far above zero so that a test can turn the monotonic clock back by 1000 s and still
  // have a positive reading.
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  // The clock reads wall and mono anew at each call, so moving them after construction takes
  // effect.
  AwarenessState state{Clock{.wall = [this] { return wall; }, .monotonic = [this] { return mono; }, .sleep = {}}};
  CalendarTaskState task;
  CalendarDeps deps;
  std::optional<std::string> user = "u1";
  api::ApiResult answer = json{{"events", {event_json("e1", 600s)}}};
  bool recording = false;
  int fetches = 0;
  std::vector<json> shown;
  std::vector<std::string> expiries;
};

TEST_F(CalendarPasses, TheReminderWindow) {
  struct Case {
    std::chrono::seconds to_start;
    bool reminded;
  } cases[] = {{61s, false}, {60s, true}, {-29s, true}, {-30s, false}};
  for (const auto& c : cases) {
    // A fresh task state for each row keeps the memory of an earlier reminder from silencing the
    // next one.
    CalendarTaskState fresh;
    fresh.events = {event("w", 0s)};
    // The event stays put and the clock moves around it: 60 puts now one minute before the start,
    // -29 puts it 29 s after. The window runs from 60 s before to 29 s after, both included.
    wall = kCalendarNow - c.to_start;
    shown.clear();
    check_reminder(state, fresh, deps);
    EXPECT_EQ(!shown.empty(), c.reminded) << c.to_start.count();
    (*state.calls.lock())->current_card.reset();
  }
  // Whole seconds, truncated: 60.9 s ahead is 60.
  CalendarTaskState fresh;
  fresh.events = {event("w", 0s)};
  // Rounding 60.9 up to 61 would put the event outside the window, and no card would be shown.
  wall = kCalendarNow - 60900ms;
  shown.clear();
  check_reminder(state, fresh, deps);
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(CalendarPasses, OneFetchPer300SecondsAndOneReminderPerOccurrence) {
  pass();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(cache_owner(), "u1");
  EXPECT_TRUE(shown.empty());
  advance(290s);  // 310 s before the start: no reminder yet; 290 s since the fetch: not due
  pass();
  EXPECT_EQ(fetches, 1);
  // Exactly 300 s since the first fetch, which is already due.
  advance(10s);
  pass();
  EXPECT_EQ(fetches, 2);
  advance(250s);  // 50 s before the start
  pass();
  // The event has no uid, so its key is the id and the start in seconds since the epoch.
  const std::string key = "e1|" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                     (kCalendarNow + 600s).time_since_epoch()).count());
  EXPECT_EQ(shown, (std::vector<json>{key}));
  EXPECT_EQ(expiries, (std::vector<std::string>{key}));
  (*state.calls.lock())->current_card.reset();
  // 40 s before the start the event is still inside the window and no card is up, so only the
  // memory of the first reminder keeps a second one away.
  advance(10s);
  pass();
  EXPECT_EQ(shown.size(), 1u);
  // A monotonic reading before the last fetch is not due.
  mono -= 1000s;
  pass();
  EXPECT_EQ(fetches, 2);
}

TEST_F(CalendarPasses, AFailedFetchKeepsTheEventsAndA403EmptiesThem) {
  test::LogCapture logs;
  pass();
  // The passes run at 0, 300, 550 and 850 s: a good fetch, a failed one, the reminder from the
  // kept events, and the 403.
  answer = std::unexpected(api::ApiError{"500: boom", std::nullopt, 500});
  advance(300s);
  pass();
  EXPECT_EQ(fetches, 2);
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info brunq_desktop_lib::calendar calendar: couldn't read the events: 500: boom"),
            lines.end())
      << ::testing::PrintToString(lines);
  advance(250s);  // 50 s before the start: the kept event is reminded
  pass();
  EXPECT_EQ(shown.size(), 1u);
  {
    std::lock_guard g(state.calendar_mutex);
    // The shared cache is kept through the failure as well, not only the task's own list.
    EXPECT_EQ(state.calendar_cache->events.size(), 1u);
  }
  answer = std::unexpected(api::ApiError{"403: no", std::nullopt, 403});
  advance(300s);
  pass();
  EXPECT_TRUE(task.events.empty());
  // After a 403 the cache itself remains, with an empty list; a sign-out, by contrast, removes the
  // cache.
  std::lock_guard g(state.calendar_mutex);
  EXPECT_TRUE(state.calendar_cache->events.empty());
  // The count is the same as after the failed fetch, so neither the reminder pass nor the 403
  // added a log line.
  EXPECT_EQ(logs.lines().size(), lines.size());
}

TEST_F(CalendarPasses, ACardUpOrARecordingDropsTheReminderForGood) {
  // At 30 s ahead the event is inside the window from the start, so the first pass both fetches it
  // and decides on the reminder.
  answer = json::array({event_json("e1", 30s)});
  (*state.calls.lock())->current_card = OfferCard{"Zoom", 45};
  pass();
  EXPECT_TRUE(shown.empty());
  // With another card up the expiry is still started although nothing was shown. During a
  // recording, below, not even that happens.
  EXPECT_EQ(expiries.size(), 1u);
  (*state.calls.lock())->current_card.reset();
  advance(10s);
  // The event is now 20 s ahead and nothing blocks a card, yet the reminder is not made up for.
  pass();
  EXPECT_TRUE(shown.empty());

  // A second fixture inside the same test gives the recording case its own clocks, state and
  // reminder memory. TestBody is overridden because gtest leaves it pure virtual.
  struct Other : CalendarPasses {
    void TestBody() override {}
  } other;
  other.answer = answer;
  other.recording = true;
  other.pass();
  other.recording = false;
  other.advance(10s);
  other.pass();
  EXPECT_TRUE(other.shown.empty());
  EXPECT_TRUE(other.expiries.empty());
}

TEST_F(CalendarPasses, AUserSwitchAndASignOut) {
  answer = json::array({event_json("e1", 30s)});
  pass();
  ASSERT_EQ(shown.size(), 1u);
  (*state.calls.lock())->current_card.reset();
  // Another user: the memory is cleared and the events are fetched at once.
  user = "u2";
  advance(10s);
  pass();
  // Just 10 s have passed since the last fetch, so the change of user causes this one, not the 300
  // s interval.
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(cache_owner(), "u2");
  // The same occurrence, now 20 s ahead, is reminded again because the switch cleared the memory.
  EXPECT_EQ(shown.size(), 2u);
  (*state.calls.lock())->current_card.reset();
  // Signed out: events and cache go within the pass, the reminder memory stays.
  user.reset();
  advance(10s);
  pass();
  EXPECT_EQ(cache_owner(), std::nullopt);
  EXPECT_TRUE(task.events.empty());
  user = "u2";
  advance(10s);
  pass();
  // Signing in again fetches at once. The event starts at this very moment and so lies within the
  // window, but the memory survived the sign-out and no second card appears for u2.
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(shown.size(), 2u);
}

TEST(ExpireReminder, HidesOnlyItsOwnReminder) {
  host::FakeHost host;
  // The sleep returns at once, so expire_reminder reaches its check of the current card without
  // waiting.
  auto state = std::make_shared<AwarenessState>(
      Clock{.wall = {}, .monotonic = {}, .sleep = [](auto) -> boost::asio::awaitable<void> { co_return; }});
  // Finishes the coroutine first and then lets the host work off what it queued, so that the
  // window dump reflects the result.
  auto run = [&](std::string key) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, expire_reminder(host, state, key), boost::asio::use_future);
    io.run();
    f.get();
    host.run_until_idle();
  };
  show_prompt_card(host, *state, ReminderCard{"k|2", "B", std::nullopt, {}, 0, 60});
  host.run_until_idle();
  // The key differs from that of the card on show, as when an older reminder's time runs out after
  // a newer card has replaced it.
  run("k|1");
  EXPECT_EQ(host.dump("windows")["prompt"]["visible"], true);
  run("k|2");
  EXPECT_EQ(host.dump("windows")["prompt"]["visible"], false);
  EXPECT_FALSE((*state->calls.lock())->current_card);
}

}  // namespace
}  // namespace brunq::awareness

namespace brunq::awareness {
namespace {

// A JWT whose payload holds `sub` (the signature is never checked).
std::string token_for(const std::string& sub) {
  // Three parts joined by dots, as in a JWT; the middle one carries the user id.
  return "e30." + base::base64url_encode(json{{"sub", sub}}.dump()) + ".sig";
}

TEST(CurrentCalendarMatch, OnlyFromTheSignedInUsersCache) {
  // The client is here for its session, whose tokens the test sets directly instead of signing in.
  auto client = std::make_shared<api::ApiClient>("http://127.0.0.1:9",
                                                 api::CredentialEntry{"io.brunq.desktop", "session"},
                                                 api::HttpOptions{});
  auto app = std::make_shared<core::AppState>(core::AppConfig{}, client, std::nullopt);
  app->awareness = std::make_shared<AwarenessState>(
      Clock{.wall = [] { return kCalendarNow; }, .monotonic = {}, .sleep = {}});
  auto match = [&] {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, current_calendar_match(*app), boost::asio::use_future);
    io.run();
    return f.get();
  };
  {
    // The event is 120 s ahead, well inside the 300 s limit, so the nullopt results below come
    // from the user check and not from the time. The block releases the mutex before a match is
    // asked for.
    std::lock_guard g(app->awareness->calendar_mutex);
    app->awareness->calendar_cache = AwarenessState::CalendarCache{"u1", {event("a", 120s)}};
  }
  EXPECT_EQ(match(), std::nullopt);  // signed out
  client->session().tokens = api::Tokens{"not-a-jwt", "r"};
  EXPECT_EQ(match(), std::nullopt);  // no readable `sub`
  client->session().tokens = api::Tokens{token_for("u2"), "r"};
  EXPECT_EQ(match(), std::nullopt);  // another user's cache
  client->session().tokens = api::Tokens{token_for("u1"), "r"};
  EXPECT_EQ(match(), (CalendarMatch{"Sync a", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace brunq::awareness
