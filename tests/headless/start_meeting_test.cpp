// start_meeting, the recording status queries, pause and mute through brunq-headless: a session the stand-in
// service issued, the demo service with its stand-in speech provider, tones as the fake captures, a temporary
// library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "support/headless.h"
#include "support/text_file.h"

namespace brunq::test {
namespace {

using standin::Auth;
using standin::Reply;

constexpr std::string_view kStartAnalyticsKey = "phc_testKey0000000000000000000000000000000000000";

class HeadlessStartMeeting : public ::testing::Test {
 protected:
  // The provider is already running by now, started while service_ was constructed. base_url() is
  // read only after this start, in launch() and the tests.
  void SetUp() override { service_.start(); }

  // A signed-in run of user "u1" with both sources playing a tone.
  std::unique_ptr<Headless> launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("BRUNQ_API_URL", service_.base_url());
    env.emplace_back("BRUNQ_ANALYTICS_URL", service_.base_url() + "/");
    env.emplace_back("BRUNQ_TEST_ANALYTICS_KEY", std::string(kStartAnalyticsKey));
    // Created with start off, so that home() can be filled before the program runs. The session
    // has to be in credentials.json by the time app->start() is called for the run to begin signed
    // in.
    auto app = std::make_unique<Headless>(Headless::Options{.env = std::move(env), .start = false});
    auto pair = service_.issue_session("u1");
    auto credentials = api::make_file_secret_store(app->home() / "credentials.json");
    // EXPECT and not ASSERT, because ASSERT returns without a value and launch() returns a
    // pointer. A failed write is therefore recorded while the launch goes on.
    EXPECT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                   api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    app->start();
    // The captures are set through the running program's control channel, so this follows start()
    // and comes before a test can begin a recording.
    auto played = app->control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}});
    EXPECT_TRUE(played) << played.error();
    return app;
  }

  // The payloads of the events named `name`, in the order they were sent.
  static std::vector<json> payloads(const Headless& app, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : app.events(name)) out.push_back(e["payload"]);
    return out;
  }
  // The names of the switch events sent so far, in order.
  static std::vector<std::string> switch_events(const Headless& app) {
    std::vector<std::string> out;
    for (const auto& e : app.events()) {
      const std::string name = e["event"];
      if (name == "brunq://paused" || name == "brunq://muted" || name == "brunq://mic-level")
        out.push_back(name + " " + e["payload"].dump());
    }
    return out;
  }
  // Gives the properties of the queued analytics events with this name, in file order. A missing
  // file, text that does not parse and a value that is not an array all give an empty list, so a
  // caller expecting events must check the size first.
  static std::vector<json> queued(const Headless& app, std::string_view event) {
    auto path = app.app_data_dir() / "analytics-queue.json";
    std::vector<json> out;
    if (!std::filesystem::exists(path)) return out;
    // With exceptions off, unreadable text yields a discarded value, which the array test below
    // turns into an empty result.
    json queue = json::parse(read_text(path), nullptr, false);
    if (!queue.is_array()) return out;
    for (const auto& e : queue)
      if (e.value("event", "") == event) out.push_back(e["properties"]);
    return out;
  }
  // Reads the kinds as the service received them, which differ from the names given to the
  // command: "voice_note" arrives as "quick_thought".
  std::vector<std::string> meeting_kinds() const {
    std::vector<std::string> kinds;
    for (const auto& r : service_.requests("POST", "/v1/meetings")) kinds.push_back(r.json.value()["kind"]);
    return kinds;
  }
  // Polls, because the menu may change some time after the command has answered. Items without an
  // id, for which value() gives "", are passed over.
  static bool tray_has(Headless& app, std::string_view id) {
    return Headless::eventually([&] {
      json menu = app.dump("tray")["brunq"]["menu"];
      return std::any_of(menu.begin(), menu.end(), [&](const json& i) { return i.value("id", "") == id; });
    });
  }

  // Must stay declared before service_: members are constructed in declaration order, and the
  // initializer of service_ starts this provider and asks for its URL. Destruction runs the other
  // way, so the service goes first.
  standin::Provider provider_{standin::ProviderOptions{.demo = true}};
  standin::Standin service_{[this] {
    provider_.start();
    return standin::Options{.demo = true, .demo_provider_url = provider_.url("/deepgram")};
  }()};
};

TEST_F(HeadlessStartMeeting, AVoiceNoteThenAMeeting) {
  auto app = launch();

  auto note = app->invoke("start_meeting", {{"kind", "voice_note"}, {"title", nullptr}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ((*note)["system_audio"], nullptr);  // a voice note records the microphone alone
  ASSERT_TRUE(app->wait_event("brunq://recording"));
  EXPECT_EQ(payloads(*app, "brunq://recording"), std::vector<json>{true});
  EXPECT_TRUE(tray_has(*app, "pause"));
  EXPECT_FALSE(app->dump("windows").contains("panel"));
  EXPECT_EQ(app->invoke("recording_status").value()["voice_note"], true);
  // Without this stop the next start would be refused with "already recording", as the third start
  // below is.
  ASSERT_TRUE(app->control("recorder", {{"action", "stop"}}));

  // The kind is matched by exact case: "Voice_note" is not "voice_note", so this start makes an
  // ordinary meeting with system audio and a panel.
  auto meeting = app->invoke("start_meeting", {{"kind", "Voice_note"}});
  ASSERT_TRUE(meeting) << meeting.error();
  const std::string id = (*meeting)["meeting_id"];
  // The answer's members in their order.
  const std::string answer_text =
      R"({"meeting_id":")" + id + R"(","system_audio":"default_output","system_audio_error":null})";
  // Comparing parsed objects would not show the order of members, so the raw output lines are
  // searched for the exact text.
  const auto texts = app->line_texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [&](const std::string& l) { return l.find(answer_text) != std::string::npos; }));
  EXPECT_EQ(meeting_kinds(), (std::vector<std::string>{"quick_thought", "meeting"}));
  // No calendar events: neither start asked for the folders.
  EXPECT_EQ(service_.count("GET", "/v1/folders"), 0u);
  // Exactly two values, both true: the stop between the starts, made through the recorder control,
  // has added no false.
  EXPECT_EQ(payloads(*app, "brunq://recording"), (std::vector<json>{true, true}));
  ASSERT_TRUE(Headless::eventually([&] { return app->dump("windows")["panel"]["visible"] == true; }));
  EXPECT_EQ(app->invoke("current_meeting"), json(id));

  auto again = app->invoke("start_meeting");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (json{{"error", nullptr}, {"message", "already recording"}, {"status", 0}}));
  EXPECT_EQ(payloads(*app, "brunq://recording").size(), 2u);

  // Two entries for three calls, since the refused start queues nothing. The kind here is the
  // program's own name, "voice_note", not the service's "quick_thought".
  auto started = queued(*app, "meeting_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["kind"], "voice_note");
  EXPECT_EQ(started[1]["kind"], "meeting");
  for (const auto& p : started) {
    EXPECT_EQ(p["mode"], "cloud");
    EXPECT_EQ(p["transcriber"], "cloud");
    // Asserted first because get<double>() throws on a value that is not a number.
    ASSERT_TRUE(p["start_seconds"].is_number());
    EXPECT_GE(p["start_seconds"].get<double>(), 0.0);
  }
  ASSERT_TRUE(app->control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessStartMeeting, AWithheldFeatureAnswersItsRefusalAndStartsNothing) {
  // Routed before launch so that the program can't see the default features first. Transcription
  // stays available, which leaves recording as the only ground for the refusal.
  service_.route("GET", "/v1/policy/features",
                 Reply::with_json(200, {{"data",
                                         {{"recording", {{"available", false}, {"message", "Ask your admin"}}},
                                          {"cloud_transcription", {{"available", true}}}}}}),
                 Auth::access);
  auto app = launch();
  auto refused = app->invoke("start_meeting");
  ASSERT_FALSE(refused);
  // The service answers the features request with 200; the 403 belongs to the refusal the program
  // builds, which carries the service's message unchanged.
  EXPECT_EQ(refused.error(),
            (json{{"error", "recording_unavailable"}, {"message", "Ask your admin"}, {"status", 403}}));
  EXPECT_EQ(service_.count("POST", "/v1/meetings"), 0u);
  EXPECT_EQ(app->invoke("is_recording"), json(false));
  EXPECT_EQ(app->finish(), 0);
  // Looked at after finish(), so an event or a queue entry written late in the run would be caught
  // too.
  EXPECT_TRUE(app->events("brunq://recording").empty());
  EXPECT_TRUE(queued(*app, "meeting_started").empty());
}

// "recording.json" is there when the answer arrives exactly when the session writes to no library.
TEST_F(HeadlessStartMeeting, TheMarkerIsWrittenWhenTheSessionHoldsNoLibrary) {
  // An empty owner means the marker must have no owner_user_id member at all. In the first case it
  // is not looked at, since no marker is expected there.
  struct Case {
    const char* what;
    bool no_library;
    bool state_refused;
    bool marker;
    std::optional<std::string> owner;
  } cases[] = {
      {"a library and a known owner", false, false, false, std::nullopt},
      {"no library", true, false, true, "u1"},
      {"a library, but the owner could not be read", false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.state_refused)  // the last case: the route stays
      service_.route("GET", "/v1/state", Reply::with_json(503, {{"message", "down"}}), Auth::access);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.no_library) env.emplace_back("BRUNQ_TEST_NO_LIBRARY", "1");
    auto app = launch(env);
    auto started = app->invoke("start_meeting");
    ASSERT_TRUE(started) << c.what << ": " << started.error();
    const auto marker = app->app_data_dir() / "recording.json";
    ASSERT_EQ(std::filesystem::exists(marker), c.marker) << c.what;
    if (c.marker) {
      json content = json::parse(read_text(marker));
      EXPECT_EQ(content["meeting_id"], (*started)["meeting_id"]) << c.what;
      if (c.owner) EXPECT_EQ(content["owner_user_id"], *c.owner) << c.what;
      else EXPECT_FALSE(content.contains("owner_user_id")) << c.what;
    }
    ASSERT_TRUE(app->control("recorder", {{"action", "stop"}})) << c.what;
    // Whichever case wrote the marker, a completed stop takes it away again.
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
    EXPECT_EQ(app->finish(), 0) << c.what;
  }
}

TEST_F(HeadlessStartMeeting, StatusWaitsForTheStartThenReportsTheSwitches) {
  // Every feature granted, held until the status has been asked: the start holds the recorder while it waits.
  json features = json::object();
  for (auto name : {"recording", "cloud_transcription"}) features[name] = {{"available", true}};
  // The named hold keeps the reply back until release("features"), which leaves the start pending
  // for as long as the test needs.
  service_.route("GET", "/v1/policy/features",
                 Reply::from_json({{"status", 200}, {"json", {{"data", features}}}, {"hold", "features"}}),
                 Auth::access);
  auto app = launch();
  EXPECT_EQ(app->invoke("recording_status"), json(nullptr));

  const auto start = app->send_invoke("start_meeting", {{"title", "Review"}});
  // Asking for the status before the start has reached the service could find the recorder idle
  // and get null, so the held request is awaited first.
  ASSERT_TRUE(service_.wait_held("features", 1, std::chrono::seconds(30)));
  const auto status = app->send_invoke("recording_status");
  const auto active = app->send_invoke("is_recording");
  // Read in order: once this one is answered, the two before it are under way, and the status waits.
  EXPECT_TRUE(app->answer(app->send_invoke("app_info")).contains("ok"));
  // Looks only at lines received so far. A line without an id compares as null and so never
  // matches the status request.
  for (const auto& line : app->lines())
    EXPECT_FALSE(line.value("id", json()) == status && line.contains("ok")) << "the status did not wait for the start";
  service_.release("features");
  json status_answer = app->answer(status);
  json start_answer = app->answer(start);
  ASSERT_TRUE(start_answer.contains("ok")) << start_answer.dump();
  const std::string id = start_answer["ok"]["meeting_id"];
  ASSERT_TRUE(status_answer.contains("ok")) << status_answer.dump();
  EXPECT_EQ(status_answer["ok"]["meeting_id"], id);
  EXPECT_EQ(app->answer(active)["ok"], true);

  // Paused from the tray's item, muted by the command, a quarter of a second on the recorder's clock.
  ASSERT_TRUE(tray_has(*app, "pause"));
  ASSERT_TRUE(app->control("menu", {{"item", "pause"}}));
  // The menu control does not itself show that the pause took effect; the event does, and the
  // clock must not move before it.
  ASSERT_TRUE(Headless::eventually([&] { return !app->events("brunq://paused").empty(); }));
  ASSERT_TRUE(app->invoke("set_muted", {{"muted", true}}));
  // 0.25 s gives elapsed_ms 250 although the recording is already paused, so paused time counts as
  // elapsed. The exact match also needs nothing else to move this clock after the start.
  ASSERT_TRUE(app->control("clock", {{"advance", 0.25}}));
  auto now = app->invoke("recording_status");
  ASSERT_TRUE(now);
  const json expected = {{"meeting_id", id}, {"voice_note", false},       {"elapsed_ms", 250},
                         {"paused", true},   {"muted", true},             {"recording_audio", false},
                         {"in_person", false}, {"lost_devices", json::object()}};
  EXPECT_EQ(*now, expected);
  // In this order.
  const std::string status_text = R"("ok":{"meeting_id":")" + id +
                                  R"(","voice_note":false,"elapsed_ms":250,"paused":true,"muted":true,)"
                                  R"("recording_audio":false,"in_person":false,"lost_devices":{}})";
  const auto texts = app->line_texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [&](const std::string& l) { return l.find(status_text) != std::string::npos; }));

  // Stopped with both switches on: idle answers nothing of them.
  ASSERT_TRUE(app->control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(app->invoke("recording_status"), json(nullptr));
  EXPECT_EQ(app->invoke("current_meeting"), json(nullptr));
  EXPECT_EQ(app->invoke("is_recording"), json(false));
  // The pause switch outlives the recording: the status is null again, yet is_paused still answers
  // true.
  EXPECT_EQ(app->invoke("is_paused"), json(true));
  EXPECT_EQ(app->finish(), 0);
}

TEST_F(HeadlessStartMeeting, PauseAndMuteEventsWhileIdle) {
  // Built directly and not through launch(), so no session is stored: the switches work without
  // one and without a recording.
  Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", service_.base_url()}}});
  for (const char* line : {R"({"paused":true})", R"({"paused":true})"})
    ASSERT_TRUE(app.invoke("set_paused", json::parse(line)));
  ASSERT_TRUE(app.invoke("set_muted", {{"muted", true}}));
  ASSERT_TRUE(app.invoke("set_muted", {{"muted", false}}));
  // A wrongly typed argument is refused with a plain string, unlike the error objects of
  // start_meeting. The switch keeps its value, and the event list below has no entry for this
  // call.
  auto refused = app.invoke("set_paused", {{"paused", "no"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get<std::string>().find("`paused` of command `set_paused`"), std::string::npos);
  EXPECT_EQ(app.invoke("is_paused"), json(true));
  EXPECT_EQ(app.invoke("is_muted"), json(false));
  EXPECT_EQ(app.finish(), 0);
  // Setting pause to the value it already has sends its event again, so two calls give two "paused
  // true" entries. The level of 0.0 appears once, between the two mute events.
  EXPECT_EQ(switch_events(app), (std::vector<std::string>{"brunq://paused true", "brunq://paused true",
                                                          "brunq://muted true", "brunq://mic-level 0.0",
                                                          "brunq://muted false"}));
  // The level goes out as a floating-point number.
  const auto texts = app.line_texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& l) {
    return l.find(R"("event":"brunq://mic-level","payload":0.0)") != std::string::npos;
  }));
}

TEST_F(HeadlessStartMeeting, AStartUnmutesAndWithEveryMeetingSavedAVoiceNoteStartsATake) {
  auto app = launch();
  // The preference has to be set before the start, because it is the start that begins the take.
  ASSERT_TRUE(app->invoke("set_preferences", {{"change", {{"record_audio_every_meeting", true}}}}));
  ASSERT_TRUE(app->invoke("set_muted", {{"muted", true}}));
  auto note = app->invoke("start_meeting", {{"kind", "voice_note"}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(app->invoke("is_muted"), json(false));
  EXPECT_EQ(payloads(*app, "brunq://audio-recording"), std::vector<json>{true});
  // The pages hear of the recording before its take.
  std::vector<std::string> order;
  // Taken from the unfiltered event list, since lists filtered by name could not show which of the
  // two came first.
  for (const auto& e : app->events())
    if (e["event"] == "brunq://recording" || e["event"] == "brunq://audio-recording") order.push_back(e["event"]);
  EXPECT_EQ(order, (std::vector<std::string>{"brunq://recording", "brunq://audio-recording"}));
  auto status = app->invoke("recording_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["recording_audio"], true);
  EXPECT_EQ((*status)["muted"], false);
  ASSERT_TRUE(app->control("recorder", {{"action", "stop"}}));
  EXPECT_EQ(app->finish(), 0);
}

}  // namespace
}  // namespace brunq::test
