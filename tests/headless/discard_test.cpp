// Discarding a recording, in-person mode and room speakers end to end through brunq-headless: the stand-in
// service and speech provider in demo mode, the fake captures, the library on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "support/headless.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

// The commands are expected to answer exactly this when nothing records. The tests compare whole
// objects, so an extra field or a status other than 0 fails them.
const json kNotRecording = {{"error", nullptr}, {"message", "not recording"}, {"status", 0}};

class HeadlessDiscard : public testing::Test {
 protected:
  void SetUp() override { provider_.start(); }

  void launch(bool library = true, bool short_waits = false) {
    // The service is given the provider's address, so the provider has to be running before this;
    // SetUp() sees to that.
    service_ = std::make_unique<standin::Standin>(
        standin::Options{.demo = true, .demo_provider_url = provider_.url("/deepgram")});
    service_->start();
    // The program is created but not started, because its home directory must exist before the
    // credentials can be written there, and they must be there when it starts.
    Headless::Options options{.env = {{"BRUNQ_API_URL", service_->base_url()}}, .start = false};
    if (!library) options.env.emplace_back("BRUNQ_TEST_NO_LIBRARY", "1");
    if (short_waits) options.env.emplace_back("BRUNQ_TEST_WAITS", "1");
    app_ = std::make_unique<Headless>(std::move(options));
    auto pair = service_->issue_session("u1");
    auto credentials = api::make_file_secret_store(app_->home() / "credentials.json");
    // The session belongs to user u1, the owner that the inserted rows and the remembered deletion
    // use too.
    ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                   api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    app_->start();
  }

  // Starts a recording of the microphone alone: spoken words, or a tone.
  std::string start(bool speech, bool voice_note = false) {
    // A tone is enough for tests that need a running stream but no transcript lines.
    json microphone = json{{"tone", 440}};
    if (speech) {
      // gtest's ASSERT macros work only in functions returning void, so a failure is recorded with
      // ADD_FAILURE and an empty id is returned; callers check for it.
      if (!speak_to_wav(dir_ / "microphone.wav", "Hello everyone, thanks for joining the weekly sync.")) {
        ADD_FAILURE() << "espeak-ng failed";
        return {};
      }
      microphone = json{{"wav", (dir_ / "microphone.wav").string()}};
    }
    // The fake capture is set up before the recorder starts, so the recording finds its microphone
    // source in place.
    auto played = app_->control("fake_capture", {{"microphone", microphone}, {"system", nullptr}});
    EXPECT_TRUE(played) << played.error();
    auto started = app_->control("recorder", {{"action", "start"}, {"voice_note", voice_note}});
    if (!started) {
      ADD_FAILURE() << started.error();
      return {};
    }
    return (*started)["meeting_id"].get<std::string>();
  }

  std::filesystem::path library_file() const { return app_->app_data_dir() / "brunq.sqlite"; }
  // Present while a meeting records without a library; the tests expect it gone after a discard,
  // whether or not the service accepted the deletion.
  std::filesystem::path marker_file() const { return app_->app_data_dir() / "recording.json"; }
  std::filesystem::path recordings(const std::string& id) const { return app_->app_data_dir() / "recordings" / id; }
  std::filesystem::path screenshots(const std::string& id) const { return app_->app_data_dir() / "screenshots" / id; }

  // Opens its own connection for each query, so it reads what the program has written to the file
  // and not a copy held in memory.
  std::size_t rows(const std::string& sql) {
    store::test::RawDb db(library_file());
    return db.rows(sql).size();
  }

  // The meeting's rows in every table that holds some, and its cached pages.
  std::size_t meeting_rows(const std::string& id) {
    // The counts are added up, so a single 0 means that none of the tables holds the meeting. The
    // LIKE pattern finds the id anywhere in a cached path, which covers both /meetings/<id> and
    // /meetings/<id>/note.
    const std::string quoted = "'" + id + "'";
    return rows("SELECT id FROM meetings WHERE id = " + quoted) +
           rows("SELECT id FROM transcript_segments WHERE meeting_id = " + quoted) +
           rows("SELECT id FROM meeting_recordings WHERE meeting_id = " + quoted) +
           rows("SELECT id FROM meeting_annotations WHERE meeting_id = " + quoted) +
           rows("SELECT meeting_id FROM meeting_notes WHERE meeting_id = " + quoted) +
           rows("SELECT path FROM page_cache WHERE path LIKE '%" + id + "%'");
  }

  // An annotation with its screenshot file, the notes and two cached pages of the meeting, and a cached page of
  // another one.
  void add_meeting_content(const std::string& id) {
    // An ofstream does not create missing directories, so the folder comes first. The temporary
    // stream on the next line closes the file at the end of its statement.
    std::filesystem::create_directories(screenshots(id));
    std::ofstream(screenshots(id) / "shot.png") << "png";
    store::test::RawDb db(library_file());
    db.exec("INSERT INTO meeting_annotations (id, meeting_id, owner_user_id, kind, at_ms, file_path, created_at) "
            "VALUES ('a1', '" + id + "', 'u1', 'screenshot', 1000, '" + (screenshots(id) / "shot.png").string() +
            "', '2026-01-01T00:00:00Z')");
    db.exec("INSERT INTO meeting_notes (meeting_id, owner_user_id, text, updated_at) VALUES ('" + id +
            "', 'u1', 'notes', '2026-01-01T00:00:00Z')");
    // The page of the other meeting is the control: a purge that cleared the whole cache instead
    // of this meeting's paths would remove it too. The explicit std::string gives the braced list
    // a single element type.
    for (const std::string& path : {"/meetings/" + id, "/meetings/" + id + "/note", std::string("/meetings/other")})
      db.exec("INSERT INTO page_cache (owner_user_id, organization_id, path, body, saved_at) VALUES ('u1', '', '" +
              path + "', '{}', '2026-01-01T00:00:00Z')");
  }

  // Looks through the events read so far without waiting, so it fits only after an answer that the
  // event is expected to precede.
  bool recording_false_sent() const {
    for (const auto& e : app_->events("brunq://recording"))
      if (e["payload"] == false) return true;
    return false;
  }

  // Returns the reason that follows the fixed head of the warning, or nothing when no such warning
  // was logged. Level, target and head must match together, and value() with a default lets
  // entries lacking a field pass by without throwing.
  std::optional<std::string> discard_warning(const std::string& id) const {
    const std::string head = "discard: couldn't delete " + id + ": ";
    for (const auto& l : app_->logs()) {
      const std::string message = l.value("message", "");
      if (l.value("level", "") == "warn" && l.value("target", "") == "brunq_desktop_lib::commands" &&
          message.starts_with(head))
        return message.substr(head.size());
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order: the program goes first, then the service it talks to,
  // then the provider, and the directory with the microphone file last.
  TempDir dir_;
  standin::Provider provider_{standin::ProviderOptions{.demo = true}};
  std::unique_ptr<standin::Standin> service_;
  std::unique_ptr<Headless> app_;
};

TEST_F(HeadlessDiscard, WithNothingRecordingItAnswersNullAndDoesNothing) {
  launch();
  auto discarded = app_->invoke("discard_recording");
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(*discarded, nullptr);
  // The program is ended before the checks, so an event or request sent late, during shutdown,
  // would still be counted.
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_TRUE(app_->events("brunq://recording").empty());
  for (const auto& r : service_->requests()) EXPECT_NE(r.method, "DELETE") << r.path;
}

TEST_F(HeadlessDiscard, ADiscardDuringATakeThrowsEverythingOfTheMeetingAway) {
  launch();
  // Real speech is needed, since the wait below is for a transcript line in the library.
  const std::string id = start(true);
  ASSERT_FALSE(id.empty());
  // The file check comes first and short-circuits, so the database is not opened before the
  // program has created it.
  ASSERT_TRUE(Headless::eventually([&] {
    return std::filesystem::exists(library_file()) &&
           rows("SELECT id FROM transcript_segments WHERE meeting_id = '" + id + "'") > 0;
  }, 60s));
  // Switches on the saving of audio, so that the discard also has a recordings folder to remove.
  auto toggled = app_->invoke("toggle_audio_recording");
  ASSERT_TRUE(toggled) << toggled.error();
  ASSERT_TRUE(Headless::eventually([&] {
    // This form of directory_iterator throws when the directory is missing, so its existence is
    // tested first. The size limit makes sure that audio has really been written, not just a file
    // opened.
    if (!std::filesystem::exists(recordings(id))) return false;
    for (const auto& f : std::filesystem::directory_iterator(recordings(id)))
      if (f.path().filename().string().ends_with("-microphone.wav") && f.file_size() > 100000) return true;
    return false;
  }));
  add_meeting_content(id);

  // The deletion notes whether the pages had already been told that nothing records.
  auto told_first = std::make_shared<std::atomic<bool>>(false);
  Headless* app = app_.get();
  // The answer to the DELETE is held back until the event is seen. If the program sent the event
  // only after the deletion, the five seconds would run out, false would be stored, and the check
  // on told_first would fail.
  service_->route("DELETE", "/v1/meetings/" + id, [told_first, app](const standin::LoggedRequest&) {
    // The event travels through the program's output: give it time to be read.
    told_first->store(Headless::eventually(
        [app] {
          for (const auto& e : app->events("brunq://recording"))
            if (e["payload"] == false) return true;
          return false;
        },
        5s));
    return Reply::with_json(200, {{"data", nullptr}});
  }, Auth::access);

  auto discarded = app_->invoke("discard_recording", json::object());
  ASSERT_TRUE(discarded) << discarded.error();
  EXPECT_EQ(*discarded, nullptr);
  EXPECT_TRUE(told_first->load());
  EXPECT_EQ(service_->count("DELETE", "/v1/meetings/" + id), 1u);
  EXPECT_TRUE(recording_false_sent());
  // Saving was switched on above, yet the discard must not announce its end: a false payload here
  // would tell the pages that an audio recording was completed.
  for (const auto& e : app_->events("brunq://audio-recording")) EXPECT_NE(e["payload"], false);
  // Nothing was finished and nothing of the take sent.
  for (const auto& r : service_->requests()) {
    // A request under the meeting's path with another method, such as posting its segments, would
    // mean that the take was finished rather than thrown away.
    if (r.path.starts_with("/v1/meetings/" + id)) {
      EXPECT_EQ(r.method, "DELETE") << r.path;
    }
  }

  EXPECT_EQ(meeting_rows(id), 0u);
  EXPECT_EQ(rows("SELECT path FROM page_cache WHERE path = '/meetings/other'"), 1u);
  EXPECT_FALSE(std::filesystem::exists(recordings(id)));
  EXPECT_FALSE(std::filesystem::exists(screenshots(id)));
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
  // The program must be idle again, with nothing left for a stop to act on.
  EXPECT_EQ(app_->invoke("stop_meeting").error(), kNotRecording);

  // A new recording can start at once, and the meeting does not come back with a later start of the program.
  const std::string next = start(false);
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, id);
  ASSERT_TRUE(app_->invoke("stop_meeting"));
  EXPECT_EQ(app_->finish(), 0);
  // A second program over the same home and environment would pick up whatever the first left
  // behind. The first has finished by then, so the two do not share the library at the same time.
  Headless again(Headless::Options{.env = app_->environment(), .home = app_->home()});
  EXPECT_EQ(again.finish(), 0);
  // The service's log spans both runs, so this also catches an upload of the discarded meeting
  // attempted by the second program.
  for (const auto& r : service_->requests()) {
    if (r.path.find(id) != std::string::npos) {
      EXPECT_EQ(r.method, "DELETE") << r.path;
    }
  }
  EXPECT_EQ(meeting_rows(id), 0u);
}

TEST_F(HeadlessDiscard, AFailedDeletionIsLoggedRememberedAndThePurgeStillRuns) {
  struct Case {
    const char* name;
    bool library;
    bool voice_note;
    // Runs once the recording is going and before the discard, so the start succeeds and just the
    // deletion fails.
    std::function<void(standin::Standin&, Headless&, const std::string& id)> break_it;
    std::optional<std::string> message;  // none: the transfer's own text, not empty
  };
  // The cases fail in three ways: no connection, no session, and an error answer. The text of a
  // connection failure depends on the transfer, so the first case asks only that it is not empty;
  // the others know their message exactly.
  const Case cases[] = {
      {"the service stopped", true, false, [](standin::Standin& s, Headless&, const std::string&) { s.stop(); },
       std::nullopt},
      {"signed out, a voice note without a library", false, true,
       [](standin::Standin&, Headless& app, const std::string&) { ASSERT_TRUE(app.invoke("sign_out")); },
       "signed out"},
      {"refused, a voice note", true, true,
       [](standin::Standin& s, Headless&, const std::string& id) {
         s.route("DELETE", "/v1/meetings/" + id, Reply::with_json(500, {{"message", "cannot delete now"}}),
                 Auth::access);
       },
       "cannot delete now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch(c.library);
    const std::string id = start(false, c.voice_note);
    ASSERT_FALSE(id.empty());
    c.break_it(*service_, *app_, id);
    // Gives the purge something to remove in each case; otherwise the later check that the folder
    // is gone would prove nothing.
    std::filesystem::create_directories(screenshots(id));
    // Without a library the marker is the trace of the recording on disk, so it is checked
    // beforehand to give its later absence a meaning.
    if (!c.library) {
      ASSERT_TRUE(std::filesystem::exists(marker_file()));
    }

    auto discarded = app_->invoke("discard_recording");
    ASSERT_TRUE(discarded) << discarded.error();
    // The failure does not reach the caller: the command still answers null, and the reason
    // appears only in the log.
    EXPECT_EQ(*discarded, nullptr);
    EXPECT_TRUE(recording_false_sent());
    auto warning = discard_warning(id);
    ASSERT_TRUE(warning);
    if (c.message) EXPECT_EQ(*warning, *c.message);
    else EXPECT_FALSE(warning->empty());
    // The purge ran before the answer.
    EXPECT_FALSE(std::filesystem::exists(screenshots(id)));
    EXPECT_FALSE(std::filesystem::exists(marker_file()));
    EXPECT_TRUE(app_->wait_log("meeting " + id + ": deleted, removed from this PC"));
    EXPECT_EQ(app_->finish(), 0);
    if (c.library) {
      EXPECT_EQ(meeting_rows(id), 0u);
      // The deletion outlives the purge, for the uploads to send again.
      store::test::RawDb db(library_file());
      // One row owned by u1 with one attempt: the DELETE that failed during the discard is already
      // counted. RawDb returns columns as text, hence "1".
      EXPECT_EQ(db.rows("SELECT owner_user_id, upload_attempts FROM meeting_deletions WHERE meeting_id = '" + id + "'"),
                (std::vector<std::vector<std::string>>{{"u1", "1"}}));
    }
  }
}

// ---- in-person mode ----

class HeadlessInPerson : public HeadlessDiscard {
 protected:
  std::vector<json> session_bodies() const {
    std::vector<json> out;
    for (const auto& r : service_->requests("POST", "/v1/transcription/sessions")) out.push_back(json::parse(r.body));
    return out;
  }
  // Switching on is expected to raise this by one, while switching off and refusing a voice note
  // leave it alone.
  std::size_t features_asked() const { return service_->count("GET", "/v1/policy/features"); }
};

TEST_F(HeadlessInPerson, SwitchingOnAndOffOpensATranscriptionSessionEachTime) {
  launch();
  const std::string id = start(false);
  ASSERT_FALSE(id.empty());
  // Starting the recording opens transcription sessions as well, so the counts are taken now and
  // later checks look at the difference.
  const std::size_t sessions = service_->count("POST", "/v1/transcription/sessions");
  const std::size_t features = features_asked();

  ASSERT_EQ(app_->invoke("set_in_person", {{"on", true}}), json(nullptr));
  EXPECT_EQ(features_asked(), features + 1);
  auto on = service_->requests("POST", "/v1/transcription/sessions");
  ASSERT_EQ(on.size(), sessions + 1);
  // The body is compared as text, which fixes the order of the keys too. The raw string ends just
  // after the opening quote of the id, and the last piece adds the closing quote and brace.
  EXPECT_EQ(on.back().body, R"({"in_person":true,"meeting_id":")" + id + "\"}");
  ASSERT_TRUE(app_->wait_event("brunq://in-person"));
  EXPECT_EQ(app_->events("brunq://in-person").back()["payload"], true);
  EXPECT_TRUE(app_->wait_log("recorder: in person on"));
  auto status = app_->invoke("recording_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["in_person"], true) << *status;

  ASSERT_EQ(app_->invoke("set_in_person", {{"on", false}}), json(nullptr));
  // Still one more than at the start: switching off does not ask whether the feature is available.
  EXPECT_EQ(features_asked(), features + 1);
  auto off = service_->requests("POST", "/v1/transcription/sessions");
  ASSERT_EQ(off.size(), sessions + 2);
  // Off is expressed by leaving in_person out, not by sending false.
  EXPECT_EQ(off.back().body, R"({"meeting_id":")" + id + "\"}");
  EXPECT_TRUE(app_->wait_log("recorder: in person off"));
  ASSERT_TRUE(Headless::eventually([&] { return app_->events("brunq://in-person").size() == 2; }));
  EXPECT_EQ(app_->events("brunq://in-person").back()["payload"], false);

  // The state already in force: the whole sequence again.
  ASSERT_EQ(app_->invoke("set_in_person", {{"on", false}}), json(nullptr));
  // Three switches give three new sessions; repeating the current state is not skipped.
  EXPECT_EQ(service_->count("POST", "/v1/transcription/sessions"), sessions + 3);
  ASSERT_TRUE(app_->invoke("stop_meeting"));
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessInPerson, TheStreamsOpenedAfterASwitchUseTheNewSettingsAndKeepTheKeyAnAnswerLacks) {
  launch();
  const std::string id = start(false);
  ASSERT_FALSE(id.empty());
  // A stream must already be open, or the switch would have nothing to reopen and the test would
  // only see the first connection.
  ASSERT_TRUE(provider_.wait_for([](const auto& c) { return !c.empty(); }, 30s));

  // Switching on: the streams reopen with the new key and URL.
  service_->route("POST", "/v1/transcription/sessions",
                  Reply::with_json(200, {{"data", {{"token", "room-key"}, {"url", provider_.url("/deepgram?room=1")},
                                                   {"model", "nova-3"}}}}),
                  Auth::access);
  ASSERT_EQ(app_->invoke("set_in_person", {{"on", true}}), json(nullptr));
  // Accepts a match among all connections so far. The key is compared as the end of the header
  // after a space, whatever scheme precedes it, and the room value shows that the new URL was
  // used.
  auto opened_with = [&](const std::string& key, const std::string& room) {
    return provider_.wait_for([&](const auto& connections) {
      for (const auto& c : connections)
        if (c.header("Authorization").value_or("").ends_with(" " + key) && c.query_value("room") == room) return true;
      return false;
    }, 30s);
  };
  EXPECT_TRUE(opened_with("room-key", "1"));

  // Switching off with an answer that has neither key nor URL: the streams keep both.
  service_->route("POST", "/v1/transcription/sessions", Reply::with_json(200, {{"data", {{"expires_at", nullptr}}}}),
                  Auth::access);
  // The connections from the first switch already carry room-key and room 1, so only one opened
  // beyond this count can prove that the values were kept.
  const std::size_t before = provider_.connections().size();
  ASSERT_EQ(app_->invoke("set_in_person", {{"on", false}}), json(nullptr));
  EXPECT_TRUE(provider_.wait_for([&](const auto& connections) {
    if (connections.size() <= before) return false;
    const auto& last = connections.back();
    return last.header("Authorization").value_or("").ends_with(" room-key") && last.query_value("room") == "1";
  }, 30s));
  ASSERT_TRUE(app_->invoke("stop_meeting"));
  EXPECT_EQ(app_->finish(), 0);
}

TEST_F(HeadlessInPerson, RefusalsChangeNothingAndSendNoEvent) {
  struct Case {
    const char* name;
    json features;  // null: not routed
    bool voice_note;
    json error;
    bool features_asked;
  };
  // A voice note is refused by the program itself, with status 0 and no request. The other two are
  // refused after asking the service and answer 403; when the policy gives no message, the
  // feature's name takes its place.
  const Case cases[] = {
      {"a voice note", nullptr, true,
       {{"error", nullptr}, {"message", "a voice note isn't a meeting"}, {"status", 0}}, false},
      {"unavailable with a message", {{"in_person_meetings", {{"available", false}, {"message", "Not on your plan"}}}},
       false, {{"error", "in_person_unavailable"}, {"message", "Not on your plan"}, {"status", 403}}, true},
      {"unavailable without one", {{"in_person_meetings", {{"available", false}}}}, false,
       {{"error", "in_person_unavailable"}, {"message", "in_person_meetings"}, {"status", 403}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launch();
    const std::string id = start(false, c.voice_note);
    ASSERT_FALSE(id.empty());
    if (!c.features.is_null())
      service_->route("GET", "/v1/policy/features", Reply::with_json(200, {{"data", c.features}}), Auth::access);
    const std::size_t sessions = service_->count("POST", "/v1/transcription/sessions");
    const std::size_t features = features_asked();
    auto refused = app_->invoke("set_in_person", {{"on", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(features_asked(), features + (c.features_asked ? 1 : 0));
    // No new session was asked for, so the refusal came before the transcription settings could
    // change.
    EXPECT_EQ(service_->count("POST", "/v1/transcription/sessions"), sessions);
    auto status = app_->invoke("recording_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["in_person"], false) << *status;
    ASSERT_TRUE(app_->invoke("stop_meeting"));
    EXPECT_EQ(app_->finish(), 0);
    // Checked after the program has ended, so an event sent late would be seen as well.
    EXPECT_TRUE(app_->events("brunq://in-person").empty());
  }
}

TEST_F(HeadlessInPerson, WithNothingRecordingBothCommandsAnswerNotRecording) {
  launch();
  EXPECT_EQ(app_->invoke("set_in_person", {{"on", true}}).error(), kNotRecording);
  EXPECT_EQ(app_->invoke("name_room_speaker", {{"voice", "s1"}, {"name", "Ana"}}).error(), kNotRecording);
  EXPECT_EQ(app_->finish(), 0);
  EXPECT_TRUE(app_->events("brunq://in-person").empty());
  EXPECT_TRUE(app_->events("brunq://room-speaker").empty());
  // No recording was started, so the count is compared with zero and not with an earlier value.
  EXPECT_EQ(service_->count("POST", "/v1/transcription/sessions"), 0u);
}

TEST_F(HeadlessInPerson, ARoomSpeakerIsNamedInTheRowsTheEventAndTheFinishedMeeting) {
  launch(true, true);
  // The unfinished-meeting pass of the launch runs now, not while the stop below waits on the clock: once its
  // half-second wait (the only one) is parked.
  ASSERT_TRUE(app_->parked(0.5, 1));
  // One second passes the half-second wait, so that pass is over before the recording begins.
  ASSERT_TRUE(app_->control("clock", {{"advance", 1}}));
  // The provider never answers the end of a stream, so the stop finishes the meeting from the stored lines. The
  // tone may open more than one stream.
  for (int i = 0; i < 20; ++i)
    provider_.script(standin::ProviderScript{.steps = {{.when = {.kind = standin::ProviderTrigger::Kind::finish},
                                                        .actions = {standin::ProviderAction::stop_reading()}}}});
  const std::string id = start(false);
  ASSERT_FALSE(id.empty());
  // Stopped before its stream reached the provider, the session would end at once with no line of its own.
  ASSERT_TRUE(provider_.wait_for([](const auto& connections) { return !connections.empty(); }, 30s));
  // Two stored lines of voice s1 and one of s2.
  {
    store::test::RawDb db(library_file());
    int n = 0;
    // With n from 1 to 3 the lines run from 1000 to 1500, 2000 to 2500 and 3000 to 3500 ms, the
    // last one belonging to s2. All start without a name.
    for (const char* voice : {"s1", "s1", "s2"}) {
      ++n;
      db.exec("INSERT INTO transcript_segments (id, meeting_id, text, start_ms, end_ms, channel, voice, speaker_name) "
              "VALUES ('line" + std::to_string(n) + "', '" + id + "', 'words', " + std::to_string(n * 1000) +
              ", " + std::to_string(n * 1000 + 500) + ", 'room', '" + voice + "', NULL)");
    }
  }
  // IFNULL turns an unnamed line into an empty string, so it can be compared like the others.
  auto names = [&](const char* voice) {
    store::test::RawDb db(library_file());
    std::vector<std::string> out;
    for (const auto& row : db.rows("SELECT IFNULL(speaker_name, '') FROM transcript_segments WHERE meeting_id = '" +
                                   id + "' AND voice = '" + voice + "'"))
      out.push_back(row[0]);
    return out;
  };

  // The no-break space, space, tab and newline around the name are trimmed, while the space inside
  // it stays. Both lines of s1 get the name and s2 is untouched.
  ASSERT_EQ(app_->invoke("name_room_speaker", {{"voice", "s1"}, {"name", "\u00a0 Ana Lima\t\n"}}), json(nullptr));
  EXPECT_EQ(names("s1"), (std::vector<std::string>{"Ana Lima", "Ana Lima"}));
  EXPECT_EQ(names("s2"), (std::vector<std::string>{""}));
  ASSERT_EQ(app_->invoke("name_room_speaker", {{"voice", "s2"}, {"name", "Bo"}}), json(nullptr));
  // A name of blanks alone, the wide space U+3000 included, takes back "Bo" and leaves the default
  // made from the voice: s2 becomes "Speaker 2".
  ASSERT_EQ(app_->invoke("name_room_speaker", {{"voice", "s2"}, {"name", "  \u3000 "}}), json(nullptr));
  EXPECT_EQ(names("s2"), (std::vector<std::string>{"Speaker 2"}));

  // One event for each of the three namings, so index 2 is the one that took the name back.
  ASSERT_TRUE(Headless::eventually([&] { return app_->events("brunq://room-speaker").size() == 3; }));
  auto events = app_->events("brunq://room-speaker");
  EXPECT_EQ(events[0]["payload"], (json{{"name", "Ana Lima"}, {"voice", "s1"}}));
  EXPECT_EQ(events[2]["payload"], (json{{"name", "Speaker 2"}, {"voice", "s2"}}));
  // The order of the keys is lost once the JSON is parsed, so it is checked in the raw output
  // lines.
  for (const auto& text : app_->line_texts()) {
    if (text.find("brunq://room-speaker") != std::string::npos) {
      EXPECT_LT(text.find("\"name\""), text.find("\"voice\"")) << text;
    }
  }

  // The finished meeting carries the name given during the recording, and not the one taken back.
  const std::int64_t stop = app_->send_invoke("stop_meeting");
  ASSERT_TRUE(Headless::eventually(
      [&] {
        auto clock = app_->control("clock");
        if (!clock) return false;
        // Waits until the stop is parked on its 1.25 second sleep. Advancing earlier could move
        // the clock before the sleep begins, and the stop would then go on waiting. The small
        // tolerance allows for floating-point rounding.
        for (const auto& sleeper : (*clock)["sleepers"])
          if (sleeper["clock"] == "monotonic" && std::abs(sleeper["remaining"].get<double>() - 1.25) < 1e-6)
            return true;
        return false;
      },
      60s));
  // Three seconds go past the 1.25 that remain, so the stop gives up on the provider and finishes
  // from the stored lines.
  ASSERT_TRUE(app_->control("clock", {{"advance", 3}}));
  json answer = app_->answer(stop, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(app_->finish(), 0);
  auto segments = service_->requests("POST", "/v1/meetings/" + id + "/segments");
  // The finished meeting is uploaded in a single request, so its one body must hold the names.
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NE(segments[0].body.find("Ana Lima"), std::string::npos) << segments[0].body;
  // The closing quote is part of the search, so a longer word starting with "Bo" would not match.
  EXPECT_EQ(segments[0].body.find("Bo\""), std::string::npos) << segments[0].body;
}

}  // namespace
}  // namespace brunq::test
