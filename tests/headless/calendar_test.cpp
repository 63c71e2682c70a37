// A calendar reminder end to end: brunq-headless signed in against the stand-in service, its calendar task
// moved by the manual clock.
#include <gtest/gtest.h>

#include <string>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/standin.h"
#include "support/headless.h"

namespace brunq::test {
namespace {

TEST(HeadlessCalendar, TheClockBringsTheReminderAndItsExpiry) {
  standin::Standin service;
  service.start();
  // An event at 09:00 with a join link (an event nobody can join is never reminded); the clock is set well before
  // it, so the first passes remind nothing.
  const json event{{"id", "e1"},
                   {"title", "Standup"},
                   {"start_at", "2030-01-07T09:00:00Z"},
                   {"end_at", "2030-01-07T09:30:00Z"},
                   {"join_url", "https://meet.example.com/abc"}};
  service.route("GET", "/v1/calendars/events", standin::Reply::with_json(200, {{"events", json::array({event})}}),
                standin::Auth::access);
  // Short fixed waits: the start's recovery pass otherwise also sleeps 10 s on the clock, and could be taken for the
  // calendar's pass wait below before the calendar task has gone to sleep.
  Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", service.base_url()}, {"BRUNQ_TEST_WAITS", "1"}},
                                 .start = false});
  auto pair = service.issue_session("u1");
  auto store = api::make_file_secret_store(app.home() / "credentials.json");
  ASSERT_TRUE(store->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                           api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
  app.start();
  ASSERT_TRUE(app.control("clock", {{"set", "2030-01-07T08:00:00Z"}}));

  // The first pass has read the events and the task waits for its next pass on the clock.
  ASSERT_TRUE(Headless::eventually([&] { return service.count("GET", "/v1/calendars/events") == 1; }));
  // Some task waits on the clock with `remaining` seconds to go.
  auto asleep = [&](double remaining) {
    return Headless::eventually([&] {
      auto now = app.control("clock");
      if (!now) return false;
      for (const auto& s : (*now)["sleepers"])
        if (s["clock"] == "monotonic" && s["remaining"] == remaining) return true;
      return false;
    });
  };
  ASSERT_TRUE(asleep(10));
  EXPECT_TRUE(app.events("brunq://prompt-card").empty());

  // 50 s before the start, then one pass: the reminder is up.
  auto moved = app.control("clock", {{"set", "2030-01-07T08:59:00Z"}, {"advance", 10}});
  ASSERT_TRUE(moved) << moved.error();
  auto card = app.wait_event("brunq://prompt-card");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["payload"]["kind"], "reminder");
  EXPECT_EQ((*card)["payload"]["title"], "Standup");
  EXPECT_EQ((*card)["payload"]["event_id"], "e1|1894006800");
  ASSERT_TRUE(Headless::eventually([&] { return app.dump("windows")["prompt"]["visible"] == true; }));
  // Not due for a new fetch after 10 s of clock time.
  EXPECT_EQ(service.count("GET", "/v1/calendars/events"), 1u);

  // 90 s later the reminder's own expiry hides it.
  ASSERT_TRUE(asleep(90));
  ASSERT_TRUE(app.control("clock", {{"advance", 90}}));
  ASSERT_TRUE(Headless::eventually([&] { return app.dump("windows")["prompt"]["visible"] == false; }));
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"), json(nullptr));
  EXPECT_EQ(app.events("brunq://prompt-card").size(), 1u);
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
