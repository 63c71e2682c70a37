// A recording through brunq-headless under faults from outside, each beside a control run without the fault: a
// service that holds a live push open while the program is killed, and a library file removed under the running
// program. What the user keeps is compared: the lines shown, stored and finished on the service, the meeting and
// its take.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "base/files.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/store.h"
#include "support/headless.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

class RecordingFaults : public testing::Test {
 protected:
  void SetUp() override {
    provider_.start();
    // The demo transcription sessions name the provider, so it is known (started) first.
    service_.emplace(standin::Options{.demo = true, .demo_provider_url = provider_.url("/deepgram")});
    service_->start();
  }

  // A run on the folders below `home`, signed in as "u1"; `short_waits`: with BRUNQ_TEST_WAITS=1.
  std::unique_ptr<Headless> launch(const std::filesystem::path& home, bool short_waits = false) {
    auto credentials = api::make_file_secret_store(home / "credentials.json");
    if (!credentials->read(api::CredentialEntry{"io.brunq.desktop", "session"})) {
      auto pair = service_->issue_session("u1");
      EXPECT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                     api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    }
    Headless::Options options{.env = {{"BRUNQ_API_URL", service_->base_url()}}, .home = home};
    if (short_waits) options.env.emplace_back("BRUNQ_TEST_WAITS", "1");
    return std::make_unique<Headless>(std::move(options));
  }

  // A sentence for each side of a meeting, spoken into "microphone.wav" and "system.wav" in `audio`.
  static bool speak_both(const std::filesystem::path& audio) {
    return speak_to_wav(audio / "microphone.wav", "Hello everyone, thanks for joining the weekly sync.") &&
           speak_to_wav(audio / "system.wav", "Good morning, the build is green again.");
  }

  // Starts a recording of `app` whose captures play the sentences of speak_both: the start's answer.
  static std::expected<json, json> start_speaking(Headless& app, const std::filesystem::path& audio) {
    auto played = app.control("fake_capture", {{"microphone", {{"wav", (audio / "microphone.wav").string()}}},
                                               {"system", {{"wav", (audio / "system.wav").string()}}}});
    if (!played) return played;
    return app.control("recorder", {{"action", "start"}});
  }

  // The ids of the meeting's lines in the library at `library` (empty while it cannot be read).
  static std::set<std::string> stored_ids(const std::filesystem::path& library, const std::string& meeting_id) {
    std::set<std::string> ids;
    auto reader = store::open_store(library);
    if (!reader) return ids;
    for (const auto& line : (*reader)->meeting_segments(meeting_id).value_or(std::vector<store::StoredSegment>{}))
      ids.insert(line.id);
    return ids;
  }

  // The final lines the pages were shown and not told to remove.
  static std::set<std::string> shown_ids(const Headless& app) {
    std::set<std::string> ids;
    for (const auto& e : app.events("brunq://transcript"))
      if (e["payload"].contains("id")) ids.insert(e["payload"]["id"].get<std::string>());
    for (const auto& e : app.events("brunq://transcript-remove")) ids.erase(e["payload"]["id"].get<std::string>());
    return ids;
  }

  // Relaunches on `home`, lets the recovery run and answers the client ids of the one "/segments" it sent for the
  // meeting.
  std::optional<std::set<std::string>> recover(const std::filesystem::path& home, const std::string& meeting_id) {
    service_->clear_log();
    auto again = launch(home);
    // The recovery's first wait and the calendar task's wait after its first pass.
    EXPECT_TRUE(again->parked(10, 2));
    EXPECT_TRUE(again->control("clock", {{"advance", 10}}));
    if (!again->wait_log("meeting " + meeting_id + ": finished after the app stopped mid-meeting (")) return std::nullopt;
    EXPECT_EQ(again->finish(), 0);
    auto sent = service_->requests("POST", "/v1/meetings/" + meeting_id + "/segments");
    if (sent.size() != 1 || !sent[0].json) {
      ADD_FAILURE() << sent.size() << " finishes of the meeting";
      return std::nullopt;
    }
    std::set<std::string> ids;
    for (const auto& s : (*sent[0].json)["segments"]) ids.insert(s["client_id"].get<std::string>());
    return ids;
  }

  standin::Provider provider_{standin::ProviderOptions{.demo = true}};
  std::optional<standin::Standin> service_;
};

// The service holds a live push open; the program is killed while it waits. Lines go on being shown and stored
// meanwhile, no second push starts beside it, and every line shown before the kill is in the library and, once
// the next launch has finished the meeting, on the service: as in a run whose pushes are answered at once.
TEST_F(RecordingFaults, AKillWhileTheServiceHoldsALivePushLosesNoLine) {
  TempDir audio;
  ASSERT_TRUE(speak_both(audio.path()));
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "a live push held open" : "control: pushes answered at once");
    TempDir home;
    const auto library = home / "data" / "io.brunq.desktop" / "brunq.sqlite";
    auto app = launch(home.path());
    auto started = start_speaking(*app, audio.path());
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    const std::string live = "/v1/meetings/" + meeting_id + "/segments/live";
    standin::Reply answer = standin::Reply::with_json(200, {{"data", nullptr}});
    if (held) answer.delay = std::chrono::minutes(10);  // answered long after the kill
    service_->route("POST", live, answer, standin::Auth::access);

    // The first line, then a tick that pushes it.
    ASSERT_TRUE(Headless::eventually([&] { return !stored_ids(library, meeting_id).empty(); }, 60s));
    ASSERT_TRUE(app->control("clock", {{"advance", 5}}));
    ASSERT_TRUE(Headless::eventually([&] { return service_->count("POST", live) == 1; }));
    const std::size_t stored_at_push = stored_ids(library, meeting_id).size();

    // Two more lines while the push waits for its answer, and a tick.
    ASSERT_TRUE(Headless::eventually([&] { return stored_ids(library, meeting_id).size() >= stored_at_push + 2; }, 60s));
    ASSERT_TRUE(app->control("clock", {{"advance", 5}}));
    if (held) {
      EXPECT_EQ(service_->count("POST", live), 1u);  // no second push beside the one held open
    }

    // Everything shown is stored before the kill.
    std::set<std::string> shown;
    ASSERT_TRUE(Headless::eventually([&] {
      shown = shown_ids(*app);
      const std::set<std::string> stored = stored_ids(library, meeting_id);
      return std::includes(stored.begin(), stored.end(), shown.begin(), shown.end());
    }));
    ASSERT_EQ(kill(app->pid(), SIGKILL), 0);
    EXPECT_NE(app->finish(), 0);
    const std::set<std::string> stored = stored_ids(library, meeting_id);
    EXPECT_GE(stored.size(), 3u);
    EXPECT_TRUE(std::includes(stored.begin(), stored.end(), shown.begin(), shown.end()));

    auto sent = recover(home.path(), meeting_id);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, stored);
  }
}

// The library file removed under a recording with speech, then a kill: the next launch finishes the meeting with
// every line shown before the kill, kept beside the marker once the library was gone, as the control run that
// keeps its library finishes it with its rows.
TEST_F(RecordingFaults, AKillAfterTheLibraryWasRemovedLosesNoLine) {
  TempDir audio;
  ASSERT_TRUE(speak_both(audio.path()));
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the library removed" : "control: the library kept");
    TempDir home;
    const auto data = home / "data" / "io.brunq.desktop";
    const auto library = data / "brunq.sqlite";
    auto app = launch(home.path());
    auto started = start_speaking(*app, audio.path());
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    ASSERT_TRUE(Headless::eventually([&] { return !stored_ids(library, meeting_id).empty(); }, 60s));
    if (removed) {
      ASSERT_TRUE(std::filesystem::remove(library));
    }
    // A beat finds the library gone and writes the marker; the ticks push the lines live.
    ASSERT_TRUE(app->control("clock", {{"advance", 30}}));

    // Everything shown is kept before the kill: in the library, or beside the marker.
    auto kept_ids = [&] {
      std::set<std::string> ids;
      if (!removed) return stored_ids(library, meeting_id);
      // The file's first line holds the lines when it was written whole; each later line one change to them.
      const std::string text = base::read_file(data / "recording-lines.json").value_or("");
      const auto head = json::parse(text.substr(0, text.find('\n')), nullptr, false);
      if (!head.is_object() || head.value("meeting_id", "") != meeting_id) return ids;
      for (const auto& line : head["lines"]) ids.insert(line["id"].get<std::string>());
      for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
        const std::size_t end = text.find('\n', at + 1);
        if (end == std::string::npos) break;  // a record still being written
        const auto change = json::parse(text.substr(at + 1, end - at - 1), nullptr, false);
        at = end;
        if (!change.is_object() || !change.contains("line")) continue;
        if (change["line"].is_null()) {
          ids.erase(change.value("id", ""));
        } else {
          ids.insert(change.value("id", ""));
        }
      }
      return ids;
    };
    std::set<std::string> shown;
    ASSERT_TRUE(Headless::eventually([&] {
      shown = shown_ids(*app);
      const std::set<std::string> kept = kept_ids();
      return !shown.empty() && (!removed || std::filesystem::exists(data / "recording.json")) &&
             std::includes(kept.begin(), kept.end(), shown.begin(), shown.end());
    }));
    ASSERT_EQ(kill(app->pid(), SIGKILL), 0);
    EXPECT_NE(app->finish(), 0);

    auto sent = recover(home.path(), meeting_id);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(std::includes(sent->begin(), sent->end(), shown.begin(), shown.end()));
    EXPECT_FALSE(std::filesystem::exists(data / "recording-lines.json"));
  }
}

// A library file removed under a recording with a take: one warning, the start notice, and the recording goes on
// as one without a library, on its marker and its take record; killed, the next launch finishes the meeting and
// sends its take, as it does for the control run that keeps its library.
TEST_F(RecordingFaults, ALibraryRemovedMidRecordingIsToldAndItsMeetingAndTakeStillReachTheService) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "the library removed" : "control: the library kept");
    TempDir home;
    const auto data = home / "data" / "io.brunq.desktop";
    auto app = launch(home.path());
    ASSERT_TRUE(app->control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}}));
    auto started = app->control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    EXPECT_TRUE((*started)["holds_library"].get<bool>());
    auto toggled = app->invoke("toggle_audio_recording");
    ASSERT_TRUE(toggled) << toggled.error();
    const auto folder = data / "recordings" / meeting_id;
    auto filled = [&] {
      std::error_code ec;
      std::size_t tracks = 0;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".wav" && e.file_size(ec) > 2 * 96000) ++tracks;
      return tracks == 2;
    };
    ASSERT_TRUE(Headless::eventually(filled, 60s));

    if (removed) {
      ASSERT_TRUE(std::filesystem::remove(data / "brunq.sqlite"));
    }
    const auto marker = data / "recording.json";
    // Heartbeats: the first finds the library gone and writes the marker, the next ones rewrite it.
    ASSERT_TRUE(app->control("clock", {{"advance", 30}}));
    if (removed) {
      ASSERT_TRUE(Headless::eventually([&] { return std::filesystem::exists(marker); }));
      const std::string first_beat = base::read_file(marker).value_or("");
      // The heartbeat may not have parked its next wait yet: the clock moves until a beat has come.
      ASSERT_TRUE(Headless::eventually([&] {
        return app->control("clock", {{"advance", 30}}) && base::read_file(marker).value_or("") != first_beat;
      }));
      const auto content = nlohmann::json::parse(base::read_file(marker).value_or("null"));
      EXPECT_EQ(content["meeting_id"], meeting_id);
      EXPECT_EQ(content["owner_user_id"], "u1");
      std::size_t warnings = 0;
      for (const auto& line : app->logs())
        if (line.value("message", "").find("the library file was removed or replaced") != std::string::npos) ++warnings;
      EXPECT_EQ(warnings, 1u);
      auto told = app->wait_event("brunq://start-notices");
      ASSERT_TRUE(told);
      EXPECT_EQ((*told)["to"], "main");
      EXPECT_EQ((*told)["payload"]["library"], json({{"outcome", "gone"}}));
      auto notices = app->invoke("start_notices");
      ASSERT_TRUE(notices) << notices.error();
      EXPECT_EQ((*notices)["library"], json({{"outcome", "gone"}}));
      // The take keeps its record beside its files.
      bool record = false;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) record = record || e.path().extension() == ".json";
      EXPECT_TRUE(record);
    } else {
      EXPECT_FALSE(std::filesystem::exists(marker));
      EXPECT_TRUE(app->events("brunq://start-notices").empty());
    }
    ASSERT_EQ(kill(app->pid(), SIGKILL), 0);
    EXPECT_NE(app->finish(), 0);

    service_->clear_log();
    const std::string path = "/v1/meetings/" + meeting_id;
    service_->route("POST", path + "/recordings", standin::Reply::with_json(201, {{"data", nullptr}}),
                    standin::Auth::access);
    auto again = launch(home.path(), /*short_waits=*/true);
    // The main window asks who is signed in as it opens; the first uploads pass, which takes a take cut off, then
    // knows the account.
    ASSERT_TRUE(again->invoke("account_state"));
    ASSERT_TRUE(Headless::eventually(
        [&] {
          return again->control("clock", {{"advance", 1}}) && service_->count("PATCH", path) == 1 &&
                 service_->count("POST", path + "/recordings") == 3;
        },
        60s));
    EXPECT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(marker); }));
    EXPECT_EQ(again->finish(), 0);
    EXPECT_EQ(service_->count("PATCH", path), 1u);
  }
}

}  // namespace
}  // namespace brunq::test
