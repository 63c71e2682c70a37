// The prompt card end to end: the card control, the window on the fake host's screens, the commands and
// the events the pages get.
#include <gtest/gtest.h>

#include "support/headless.h"

namespace brunq::test {
namespace {

json screen(double scale) {
  return json{{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"work_x", 0}, {"work_y", 0},
              {"work_width", 1920}, {"work_height", 1040}, {"scale", scale}};
}

json placement(Headless& app) {
  json w = app.dump("windows")["prompt"];
  return json{w["x"], w["y"], w["width"], w["height"], w["visible"]};
}

TEST(HeadlessPromptCard, CardsPlacedOnThePrimaryScreen) {
  Headless app;
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"), json(nullptr));
  ASSERT_TRUE(app.control("screen", {{"monitors", {screen(1.0)}}, {"primary", 0}}));

  const json offer{{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}};
  ASSERT_TRUE(app.control("prompt_card", {{"card", offer}}));
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"), offer);
  EXPECT_EQ(placement(app), (json{1444, 16, 460, 104, true}));
  auto ev = app.wait_event("brunq://prompt-card");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["payload"], offer);
  EXPECT_EQ((*ev)["to"], "*");

  ASSERT_TRUE(app.control("prompt_card", {{"card", {{"kind", "ended"}, {"seconds", 20}}}}));
  EXPECT_EQ(placement(app), (json{1344, 16, 560, 104, true}));

  ASSERT_TRUE(app.control("screen", {{"monitors", {screen(1.5)}}, {"primary", 0}}));
  ASSERT_TRUE(app.control("prompt_card", {{"card", offer}}));
  EXPECT_EQ(placement(app), (json{1206, 24, 690, 156, true}));

  // Answered: hidden, not destroyed, and no card.
  EXPECT_EQ(app.invoke("prompt_answer", {{"answer", "dismiss"}}, "prompt"), json(nullptr));
  EXPECT_EQ(placement(app), (json{1206, 24, 690, 156, false}));
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"), json(nullptr));
  EXPECT_EQ(app.finish(), 0);
}

// The page tells its content's height: the window follows within its least and greatest height, at the screen's
// scale, keeping its width and corner; a new card brings the least height back until the page tells again.
TEST(HeadlessPromptCard, TheWindowFollowsTheCardsHeightWithinItsBounds) {
  Headless app;
  ASSERT_TRUE(app.control("screen", {{"monitors", {screen(1.5)}}, {"primary", 0}}));
  // No card, no window: nothing to fit.
  EXPECT_EQ(app.invoke("fit_prompt", {{"height", 150}}, "prompt"), json(nullptr));
  const json offer{{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}};
  ASSERT_TRUE(app.control("prompt_card", {{"card", offer}}));
  EXPECT_EQ(placement(app), (json{1206, 24, 690, 156, true}));
  struct Case {
    double height;
    int shown;  // physical pixels at 1.5, from the whole logical pixels above the height
  };
  for (const Case& c : {Case{146, 219}, Case{150.2, 226}, Case{60, 156}, Case{1000, 360}, Case{104, 156}}) {
    EXPECT_EQ(app.invoke("fit_prompt", {{"height", c.height}}, "prompt"), json(nullptr)) << c.height;
    EXPECT_EQ(placement(app), (json{1206, 24, 690, c.shown, true})) << c.height;
  }
  ASSERT_TRUE(app.invoke("fit_prompt", {{"height", 146}}, "prompt"));
  ASSERT_TRUE(app.control("prompt_card", {{"card", offer}}));
  EXPECT_EQ(placement(app), (json{1206, 24, 690, 156, true}));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessPromptCard, AReminderThenAnOfferAndNoPrimaryScreen) {
  Headless app;
  ASSERT_TRUE(app.control("screen", {{"monitors", {screen(1.0)}}, {"primary", nullptr}}));
  const json reminder{{"kind", "reminder"}, {"event_id", "abc|3600"}, {"title", ""}, {"platform", nullptr},
                      {"with", {"ann@example.org"}}, {"extra", 0}, {"seconds", 60}};
  ASSERT_TRUE(app.control("prompt_card", {{"card", reminder}}));
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"), reminder);
  // Where it was built: the fake host centres a new window.
  json built = placement(app);
  EXPECT_EQ(built, (json{(1920 - 560) / 2, (1080 - 104) / 2, 560, 104, true}));

  ASSERT_TRUE(app.control("screen", {{"monitors", {screen(1.0)}}, {"primary", 0}}));
  ASSERT_TRUE(app.control("prompt_card", {{"card", {{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}}}));
  EXPECT_EQ(placement(app), (json{1444, 16, 460, 104, true}));

  // "record" on the untitled reminder after it came back.
  ASSERT_TRUE(app.control("prompt_card", {{"card", reminder}}));
  EXPECT_EQ(app.invoke("prompt_answer", {{"answer", "record"}}, "prompt"), json(nullptr));
  auto start = app.wait_event("brunq://start-meeting");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["payload"], (json{{"title", ""}}));
  EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessPromptCard, AFailedBuildWarnsAndKeepsTheCard) {
  Headless app;
  ASSERT_TRUE(app.control("create_window_fails", {{"on", true}}));
  ASSERT_TRUE(app.control("prompt_card", {{"card", {{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}}}));
  auto line = app.wait_log("calls: couldn't show the card: ");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "warn");
  EXPECT_EQ((*line)["target"], "brunq_desktop_lib::calls");
  EXPECT_EQ(app.invoke("prompt_card", json::object(), "prompt"),
            (json{{"kind", "offer"}, {"service", "Zoom"}, {"seconds", 45}}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
