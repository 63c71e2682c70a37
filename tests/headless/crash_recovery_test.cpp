// The crash road through brunq-headless: a recording whose process is killed mid-meeting is finished by the next
// launch on the same folders, from its library rows or, when the start could not read the user, from the
// recording marker; a take cut off with it is repaired and sent by the next launch's first uploads pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/credentials.h"
#include "api/secret_store.h"
#include "standin/provider.h"
#include "standin/standin.h"
#include "store/schema.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "base/time.h"
#include "support/headless.h"
#include "support/small_disk.h"
#include "support/speech.h"
#include "support/temp_dir.h"

namespace brunq::test {
namespace {

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sleepers of 10 s at a launch: the recovery's first wait and the calendar task's wait after its first pass.
constexpr std::size_t kTenSecondSleepers = 2;

class CrashRecovery : public testing::Test {
 protected:
  void SetUp() override {
    provider_.start();
    // The demo transcription sessions name the provider, so it is known (started) first.
    service_.emplace(standin::Options{.demo = true, .demo_provider_url = provider_.url("/deepgram")});
    service_->start();
    auto pair = service_->issue_session("u1");
    auto credentials = api::make_file_secret_store(home_ / "credentials.json");
    ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                   api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
  }

  // A run on the shared folders; `short_waits`: with BRUNQ_TEST_WAITS=1.
  std::unique_ptr<Headless> launch(bool short_waits = false) {
    Headless::Options options{.env = {{"BRUNQ_API_URL", service_->base_url()}}, .home = home_.path()};
    if (short_waits) options.env.emplace_back("BRUNQ_TEST_WAITS", "1");
    return std::make_unique<Headless>(std::move(options));
  }

  // Starts a recording of `microphone` (a fake capture source), then kills the process with SIGKILL once
  // `before_kill` returns.
  std::string record_and_kill(Headless& app, const nlohmann::json& microphone,
                              const std::function<void(const std::string&)>& before_kill) {
    auto played = app.control("fake_capture", {{"microphone", microphone}, {"system", nullptr}});
    EXPECT_TRUE(played) << played.error();
    auto started = app.control("recorder", {{"action", "start"}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    before_kill(meeting_id);
    EXPECT_EQ(kill(app.pid(), SIGKILL), 0);
    EXPECT_NE(app.finish(), 0);
    return meeting_id;
  }

  // Records a tone and kills the process once the marker names the meeting and `owner` (none: no owner member).
  std::string record_with_marker_and_kill(Headless& app, const std::optional<std::string>& owner) {
    const auto marker = app.app_data_dir() / "recording.json";
    return record_and_kill(app, {{"tone", 440}}, [&](const std::string& id) {
      auto text = read_if_present(marker);
      ASSERT_TRUE(text);
      auto parsed = nlohmann::json::parse(*text);
      EXPECT_EQ(parsed["meeting_id"], id);
      if (owner) {
        EXPECT_EQ(parsed["owner_user_id"], *owner);
      } else {
        EXPECT_FALSE(parsed.contains("owner_user_id"));
      }
    });
  }

  std::filesystem::path library_file() const { return home_ / "data" / "io.brunq.desktop" / "brunq.sqlite"; }

  // Sets the task clock of `app`, which stamps a recording's start, `ahead` of the wall clock, which stamps
  // the heartbeats in the library: a beat lands that far from the start however fast the machine runs.
  static bool task_clock_ahead(Headless& app, std::chrono::seconds ahead) {
    const auto set = app.control("clock", {{"set", base::format_rfc3339(std::chrono::system_clock::now() + ahead)}});
    EXPECT_TRUE(set) << set.error();
    return set.has_value();
  }

  // The lines the library holds for `meeting_id`, and how far the latest reaches from the meeting's start.
  struct StoredLines {
    std::size_t count = 0;
    std::string reach;  // the meeting's start plus the latest line's end
  };
  StoredLines stored_lines(const std::string& meeting_id) {
    store::test::RawDb db(library_file());
    const std::string where = "meeting_id = '" + meeting_id + "'";
    const auto started = base::parse_rfc3339(db.text("SELECT started_at FROM meetings WHERE id = '" + meeting_id + "'"));
    EXPECT_TRUE(started);
    if (!started) return {};
    const std::int64_t reach = db.integer("SELECT IFNULL(max(end_ms), 0) FROM transcript_segments WHERE " + where);
    return {static_cast<std::size_t>(db.integer("SELECT count(*) FROM transcript_segments WHERE " + where)),
            base::format_rfc3339(*started + std::chrono::milliseconds(reach))};
  }

  struct RunningTake {
    std::string meeting_id, take_id;
    std::filesystem::path folder;  // the take's files
  };
  // Starts a recording of two tones with a take in it; answers once both of the take's WAV files hold more than
  // two seconds of audio.
  std::optional<RunningTake> start_take(Headless& app) {
    auto played = app.control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}});
    EXPECT_TRUE(played) << played.error();
    auto started = app.control("recorder", {{"action", "start"}});
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    EXPECT_TRUE((*started)["holds_library"].get<bool>());
    auto toggled = app.invoke("toggle_audio_recording");
    EXPECT_TRUE(toggled && *toggled == true);
    auto rows = store::test::RawDb(library_file()).rows("SELECT id, microphone_file, system_file FROM meeting_recordings");
    EXPECT_EQ(rows.size(), 1u);
    if (rows.size() != 1) return std::nullopt;
    const std::filesystem::path microphone = rows[0][1];
    const std::filesystem::path system = rows[0][2];
    EXPECT_TRUE(Headless::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(microphone, ec) > 2 * 96000 && std::filesystem::file_size(system, ec) > 2 * 96000;
    }, 60s));
    return RunningTake{(*started)["meeting_id"].get<std::string>(), rows[0][0], microphone.parent_path()};
  }

  // Advances the clock of `app` a second at a time until the take of `meeting_id` was sent (its three tracks)
  // and the meeting finished on the service; false on time-out. `app` runs with shortened waits.
  bool finished_and_sent(Headless& app, const std::string& meeting_id) {
    // The main window asks who is signed in as it opens: the uploads serve that account.
    auto state = app.invoke("account_state");
    EXPECT_TRUE(state) << state.error();
    const std::string path = "/v1/meetings/" + meeting_id;
    return Headless::eventually([&] {
      return app.control("clock", {{"advance", 1}}) && service_->count("PATCH", path) == 1 &&
             service_->count("POST", path + "/recordings") == 3;
    }, 60s);
  }

  // Moves the clock of `again` (a launch after a crash) past the recovery's start, then waits for its log line of
  // `meeting_id`'s finish; none when the launch never parked or the line never came.
  std::optional<json> finish_at_relaunch(Headless& again, const std::string& meeting_id) {
    if (!again.parked(10, kTenSecondSleepers) || !again.control("clock", {{"advance", 10}})) return std::nullopt;
    return again.wait_log("meeting " + meeting_id + ": finished after the app stopped mid-meeting (");
  }

  std::shared_ptr<store::Store> library() {
    auto opened = store::open_store(library_file());
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? *opened : nullptr;
  }

  standin::Provider provider_{standin::ProviderOptions{.demo = true}};
  std::optional<standin::Standin> service_;
  TempDir home_;
};

// With a library: the meeting's row and its stored lines finish it, ended at the last heartbeat, which comes an
// hour after the start.
TEST_F(CrashRecovery, AKilledRecordingIsFinishedFromItsRows) {
  std::string last_seen;
  {
    // Words, then a pause that ends the utterance before the file plays again.
    const auto wav = home_ / "microphone.wav";
    ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining."));
    auto app = launch();
    ASSERT_TRUE(task_clock_ahead(*app, -1h));
    const std::string meeting_id = record_and_kill(*app, {{"wav", wav.string()}}, [&](const std::string& id) {
      auto reader = library();
      ASSERT_TRUE(reader);
      // The demo provider's lines reach the library.
      ASSERT_TRUE(Headless::eventually([&] { return !reader->meeting_segments(id).value_or(std::vector<store::StoredSegment>{}).empty(); }, 60s));
      auto row = [&] { return reader->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).at(0); };
      const std::string started_seen = row().last_seen_at;
      // A heartbeat moves the row's last_seen_at forward.
      ASSERT_TRUE(app->control("clock", {{"advance", 30}}));
      ASSERT_TRUE(Headless::eventually([&] { return row().last_seen_at != started_seen; }));
      last_seen = row().last_seen_at;
    });
    ASSERT_FALSE(meeting_id.empty());
    // Counted once the process is gone, so a line stored on the way to the kill is counted too.
    const StoredLines lines = stored_lines(meeting_id);
    ASSERT_GE(lines.count, 1u);
    ASSERT_LT(lines.reach, last_seen);
    const std::size_t stored = lines.count;
    EXPECT_FALSE(std::filesystem::exists(app->app_data_dir() / "recording.json"));
    service_->clear_log();

    auto again = launch();
    auto finished = finish_at_relaunch(*again, meeting_id);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["message"], "meeting " + meeting_id + ": finished after the app stopped mid-meeting (" +
                                          std::to_string(stored) + " lines, notes: true)");
    auto segments = service_->requests("POST", "/v1/meetings/" + meeting_id + "/segments");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].json.value()["segments"].size(), stored);
    auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].json.value()["ended_at"], last_seen);
    EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 1u);
    EXPECT_EQ(again->finish(), 0);
  }
  auto reader = library();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());
}

// A stop whose lines' post failed while the library held one line fewer than the stop (a line it refused): the
// next launch sends every line the stop had, its end and its notes. The control run's stop went through, and
// the next launch sends nothing.
TEST_F(CrashRecovery, AFinishWhoseLinesDidNotGoThroughSendsEveryLineItHad) {
  const auto wav = home_ / "microphone.wav";
  ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining. Let us look at the numbers."));
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the lines' post refused" : "the stop went through");
    auto app = launch();
    ASSERT_TRUE(app->control("fake_capture", {{"microphone", {{"wav", wav.string()}}}, {"system", nullptr}}));
    auto started = app->control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    const std::string meeting_id = (*started)["meeting_id"].get<std::string>();
    const std::string where = "meeting_id = '" + meeting_id + "'";
    ASSERT_TRUE(Headless::eventually(
        [&] { return store::test::RawDb(library_file()).integer("SELECT count(*) FROM transcript_segments WHERE " + where) >= 2; },
        60s));
    // The library loses its latest line: the stop has one line more than the library.
    std::vector<std::string> had;
    {
      store::test::RawDb db(library_file());
      for (const auto& r : db.rows("SELECT id FROM transcript_segments WHERE " + where + " ORDER BY start_ms, id"))
        had.push_back(r[0]);
      db.exec("DELETE FROM transcript_segments WHERE id = '" + had.back() + "'");
    }
    const std::string segments = "/v1/meetings/" + meeting_id + "/segments";
    if (refused) service_->route("POST", segments, standin::Reply::with_json(503, {{"message", "busy"}}), standin::Auth::access);
    auto stopped = app->control("recorder", {{"action", "stop"}});
    EXPECT_EQ(stopped.has_value(), !refused);
    EXPECT_EQ(app->finish(), 0);
    service_->clear_routes();
    if (!refused) {
      EXPECT_EQ(service_->count("POST", segments), 1u);
      EXPECT_TRUE(library()->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());
      EXPECT_FALSE(std::filesystem::exists(app->app_data_dir() / "finished.json"));
      continue;
    }
    service_->clear_log();

    auto again = launch();
    ASSERT_TRUE(finish_at_relaunch(*again, meeting_id));
    auto posts = service_->requests("POST", segments);
    ASSERT_EQ(posts.size(), 1u);
    std::vector<std::string> sent;
    for (const auto& l : posts[0].json.value()["segments"]) sent.push_back(l["client_id"]);
    // Every line the stop had: those the library holds and the one kept beside the record.
    for (const std::string& line : had) EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end()) << line;
    EXPECT_EQ(service_->count("PATCH", "/v1/meetings/" + meeting_id), 1u);
    EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 1u);
    EXPECT_EQ(again->finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(again->app_data_dir() / "finished.json"));
    auto reader = library();
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());
  }
}

// After a crash the meeting ends where its last stored line ends when that is later than its last heartbeat (here
// a beat stamped an hour before the start). The first test here is the control: a heartbeat after the lines is
// the end.
TEST_F(CrashRecovery, AKilledRecordingEndsNoEarlierThanItsLastLine) {
  const auto wav = home_ / "microphone.wav";
  ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining."));
  std::string last_seen;
  auto app = launch();
  ASSERT_TRUE(task_clock_ahead(*app, 1h));
  const std::string meeting_id = record_and_kill(*app, {{"wav", wav.string()}}, [&](const std::string& id) {
    const std::string row = "SELECT last_seen_at FROM meetings WHERE id = '" + id + "'";
    const std::string started_seen = store::test::RawDb(library_file()).text(row);
    ASSERT_TRUE(app->control("clock", {{"advance", 30}}));
    ASSERT_TRUE(Headless::eventually([&] { return store::test::RawDb(library_file()).text(row) != started_seen; }));
    last_seen = store::test::RawDb(library_file()).text(row);
    const std::string where = "meeting_id = '" + id + "'";
    ASSERT_TRUE(Headless::eventually(
        [&] { return store::test::RawDb(library_file()).integer("SELECT count(*) FROM transcript_segments WHERE " + where) > 0; },
        60s));
  });
  ASSERT_FALSE(meeting_id.empty());
  // Read once the process is gone, so a line stored on the way to the kill counts too.
  const std::string expected_end = stored_lines(meeting_id).reach;
  ASSERT_GT(expected_end, last_seen);
  service_->clear_log();

  auto again = launch();
  ASSERT_TRUE(finish_at_relaunch(*again, meeting_id));
  auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json.value()["ended_at"], expected_end);
  EXPECT_EQ(again->finish(), 0);
}

// A disk that fills while the next launch finishes a meeting a crash left: the finish is sent once, its notes
// started once, and the launch's later uploads passes do not send it again; the row is marked once there is
// room, so no later launch finishes it again. The control run has room throughout.
TEST(CrashRecoveryOnAFullDisk, AFinishWhoseBookkeepingCannotBeWrittenIsSentOnce) {
  standin::Provider provider(standin::ProviderOptions{.demo = true});
  provider.start();
  standin::Standin service(standin::Options{.demo = true, .demo_provider_url = provider.url("/deepgram")});
  service.start();
  TempDir scratch;
  const auto wav = scratch / "microphone.wav";
  ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining."));
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "the disk fills before the finish" : "room throughout");
    SmallDisk disk(16 << 20);
    BRUNQ_REQUIRE_SMALL_DISK(disk);
    auto pair = service.issue_session("u1");
    auto credentials = api::make_file_secret_store(disk / "credentials.json");
    ASSERT_TRUE(credentials->write(api::CredentialEntry{"io.brunq.desktop", "session"},
                                   api::tokens_to_json(api::Tokens{pair.access_token, pair.refresh_token})));
    const Headless::Options options{.env = {{"BRUNQ_API_URL", service.base_url()}}, .home = disk.path()};
    const auto library_file = disk / "data" / "io.brunq.desktop" / "brunq.sqlite";
    std::string meeting_id;
    {
      Headless app(options);
      ASSERT_TRUE(app.control("fake_capture", {{"microphone", {{"wav", wav.string()}}}, {"system", nullptr}}));
      auto started = app.control("recorder", {{"action", "start"}});
      ASSERT_TRUE(started) << started.error();
      meeting_id = (*started)["meeting_id"].get<std::string>();
      ASSERT_TRUE(Headless::eventually(
          [&] {
            return store::test::RawDb(library_file)
                       .integer("SELECT count(*) FROM transcript_segments WHERE meeting_id = '" + meeting_id + "'") > 0;
          },
          60s));
      ASSERT_EQ(kill(app.pid(), SIGKILL), 0);
      EXPECT_NE(app.finish(), 0);
    }
    const std::string path = "/v1/meetings/" + meeting_id;
    auto completed = [&] {
      return !store::test::RawDb(library_file)
                  .text("SELECT IFNULL(completed_at, '') FROM meetings WHERE id = '" + meeting_id + "'")
                  .empty();
    };
    {
      Headless again(options);
      // The main window's page names the account, whose meetings the uploads passes serve.
      ASSERT_TRUE(again.invoke("account_state"));
      ASSERT_TRUE(again.parked(10, kTenSecondSleepers));
      if (full) {
        ASSERT_TRUE(disk.fill());
      }
      ASSERT_TRUE(again.control("clock", {{"advance", 10}}));
      ASSERT_TRUE(again.wait_log("meeting " + meeting_id + ": finished after the app stopped mid-meeting ("));
      // The uploads passes of this run (20 s after the start, then every minute) leave it alone while the disk
      // stays full.
      EXPECT_EQ(completed(), !full);
      for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(again.control("clock", {{"advance", 60}}));
      if (full) {
        disk.make_room();
        ASSERT_TRUE(Headless::eventually([&] {
          (void)again.control("clock", {{"advance", 60}});
          return completed();
        }));
      }
      EXPECT_EQ(again.finish(), 0);
    }
    // Nothing is left for a later launch to finish again.
    EXPECT_TRUE(completed());
    EXPECT_EQ(service.count("POST", path + "/segments"), 1u);
    EXPECT_EQ(service.count("PATCH", path), 1u);
    EXPECT_EQ(service.count("POST", path + "/note/generate/start"), 1u);
    EXPECT_FALSE(std::filesystem::exists(disk / "data" / "io.brunq.desktop" / "finished.json"));
  }
}

// GET "/state" refused during the start: the recording writes no row but the marker, which the next launch
// finishes and then removes.
TEST_F(CrashRecovery, AKilledRecordingWithoutAUserIsFinishedFromItsMarker) {
  service_->route("GET", "/v1/state", standin::Reply::with_json(503, {{"message", "busy"}}));
  auto app = launch();
  const auto marker = app->app_data_dir() / "recording.json";
  const std::string meeting_id = record_with_marker_and_kill(*app, std::nullopt);
  ASSERT_FALSE(meeting_id.empty());
  const auto content = nlohmann::json::parse(read_if_present(marker).value());
  service_->clear_routes();
  service_->clear_log();

  // With shortened waits the recovery runs half a second after the start.
  auto again = launch(/*short_waits=*/true);
  // Only the recovery waits half a second.
  ASSERT_TRUE(again->parked(0.5, 1));
  ASSERT_TRUE(again->control("clock", {{"advance", 1}}));
  ASSERT_TRUE(again->wait_log("meeting " + meeting_id + ": finished after the app stopped mid-meeting (notes: true)"));
  EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/segments"), 0u);
  auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json.value()["ended_at"], content["last_seen"]);
  EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 1u);
  EXPECT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(marker); }));
  EXPECT_EQ(again->finish(), 0);
}

// A library found damaged at the start refuses the meeting's row: the recording keeps the marker instead, and the
// next launch (which sets the library aside) finishes the meeting from it.
TEST_F(CrashRecovery, ARecordingOnADamagedLibraryKeepsAMarkerThatTheNextLaunchFinishes) {
  {
    auto first = launch();
    ASSERT_TRUE(first->invoke("app_info"));
    EXPECT_EQ(first->finish(), 0);
  }
  {
    // The second page, the root of a table, behind the intact header: found by the check after start-up.
    std::ifstream in(library_file(), std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    ASSERT_GE(bytes.size(), 2u * 4096u);
    bytes.replace(4096, 4096, std::string(4096, '\xA5'));
    std::ofstream(library_file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  auto app = launch();
  ASSERT_TRUE(app->wait_log("store: the library is damaged"));
  const auto marker = app->app_data_dir() / "recording.json";
  const std::string meeting_id = record_with_marker_and_kill(*app, "u1");
  ASSERT_FALSE(meeting_id.empty());
  const auto content = nlohmann::json::parse(read_if_present(marker).value());
  service_->clear_log();

  auto again = launch(/*short_waits=*/true);
  // Only the recovery waits half a second.
  ASSERT_TRUE(again->parked(0.5, 1));
  ASSERT_TRUE(again->control("clock", {{"advance", 1}}));
  ASSERT_TRUE(again->wait_log("meeting " + meeting_id + ": finished after the app stopped mid-meeting (notes: true)"));
  auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json.value()["ended_at"], content["last_seen"]);
  EXPECT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(marker); }));
  EXPECT_EQ(again->finish(), 0);
}

// A library this build cannot migrate (an older version whose schema already has the column a migration adds) is
// set aside with its bytes, the start notice says so, and recording goes on in a new library: killed, the meeting
// is finished from the new library's lines. The control's older library is migrated and recorded into in place.
TEST_F(CrashRecovery, ALibraryThatCannotBeMigratedIsSetAsideAndANewOneKeepsTheRecording) {
  const auto wav = home_ / "microphone.wav";
  ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining."));
  const auto folder = library_file().parent_path();
  for (const bool contradicts : {false, true}) {
    SCOPED_TRACE(contradicts ? "the column is there already" : "control: a plain older library");
    std::filesystem::remove_all(home_ / "data");
    std::filesystem::create_directories(folder);
    {
      store::test::RawDb db(library_file());
      db.exec("PRAGMA journal_mode = WAL; BEGIN; " + std::string(store::kMigrations[0]) +
              std::string(store::kMigrations[1]) +
              (contradicts ? " ALTER TABLE transcript_segments ADD COLUMN voice TEXT;" : "") +
              " PRAGMA user_version = 2; COMMIT;");
      db.exec("INSERT INTO meetings (id, owner_user_id, started_at, last_seen_at, completed_at) VALUES "
              "('m-old', 'u1', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');");
    }
    const std::string bytes = read_if_present(library_file()).value();

    auto app = launch();
    auto notices = app->invoke("start_notices");
    ASSERT_TRUE(notices) << notices.error();
    EXPECT_EQ((*notices)["library"], contradicts ? nlohmann::json({{"outcome", "not_migrated"}}) : nlohmann::json());
    std::size_t stored = 0;
    const std::string meeting_id = record_and_kill(*app, {{"wav", wav.string()}}, [&](const std::string& id) {
      auto reader = library();
      ASSERT_TRUE(reader);
      ASSERT_TRUE(Headless::eventually(
          [&] { return !reader->meeting_segments(id).value_or(std::vector<store::StoredSegment>{}).empty(); }, 60s));
      stored = reader->meeting_segments(id).value().size();
    });
    ASSERT_FALSE(meeting_id.empty());
    service_->clear_log();

    auto again = launch();
    auto finished = finish_at_relaunch(*again, meeting_id);
    ASSERT_TRUE(finished);
    EXPECT_TRUE((*finished)["message"].get<std::string>().ends_with("(" + std::to_string(stored) + " lines, notes: true)"))
        << (*finished)["message"];
    auto segments = service_->requests("POST", "/v1/meetings/" + meeting_id + "/segments");
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].json.value()["segments"].size(), stored);
    EXPECT_EQ(again->finish(), 0);

    std::vector<std::filesystem::path> copies;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("brunq-unreadable-") && name.ends_with(".sqlite")) copies.push_back(e.path());
    }
    if (contradicts) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_if_present(copies[0]), bytes);
      EXPECT_EQ(store::test::RawDb(copies[0]).integer("SELECT count(*) FROM meetings WHERE id = 'm-old'"), 1);
      EXPECT_EQ(store::test::RawDb(library_file()).integer("SELECT count(*) FROM meetings WHERE id = 'm-old'"), 0);
    } else {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(store::test::RawDb(library_file()).integer("SELECT count(*) FROM meetings WHERE id = 'm-old'"), 1);
    }
  }
}

// Killed while the stop's note request is under way, with a line lost from the library: the next launch sends
// the end the stop sent, and neither fewer lines nor the notes a second time.
TEST_F(CrashRecovery, AKillDuringTheNoteStartFinishesNothingTwice) {
  const auto wav = home_ / "microphone.wav";
  ASSERT_TRUE(speak_to_wav(wav, "Hello everyone, thanks for joining."));
  std::string sent_end;
  std::size_t sent_lines = 0;
  auto app = launch();
  const std::string meeting_id = record_and_kill(*app, {{"wav", wav.string()}}, [&](const std::string& id) {
    auto reader = library();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(Headless::eventually([&] { return !reader->meeting_segments(id).value_or(std::vector<store::StoredSegment>{}).empty(); }, 60s));
    const std::string notes = "/v1/meetings/" + id + "/note/generate/start";
    standin::Reply held = standin::Reply::with_json(200, {{"data", nullptr}});
    held.delay = std::chrono::minutes(2);
    service_->route("POST", notes, held, standin::Auth::access);
    app->send_control("recorder", {{"action", "stop"}});
    ASSERT_TRUE(Headless::eventually([&] { return service_->count("POST", notes) == 1; }, 60s));
    sent_end = service_->requests("PATCH", "/v1/meetings/" + id).at(0).json.value()["ended_at"];
    sent_lines = service_->requests("POST", "/v1/meetings/" + id + "/segments").at(0).json.value()["segments"].size();
  });
  ASSERT_FALSE(meeting_id.empty());
  ASSERT_GE(sent_lines, 1u);
  // The library keeps one line less than the stop sent.
  store::test::RawDb db(library_file());
  const std::string where = "meeting_id = '" + meeting_id + "'";
  const auto stored = static_cast<std::size_t>(db.integer("SELECT count(*) FROM transcript_segments WHERE " + where));
  if (stored >= sent_lines)
    db.exec("DELETE FROM transcript_segments WHERE id IN (SELECT id FROM transcript_segments WHERE " + where +
            " ORDER BY start_ms DESC LIMIT " + std::to_string(stored - sent_lines + 1) + ")");
  service_->clear_routes();
  service_->clear_log();

  auto again = launch();
  ASSERT_TRUE(finish_at_relaunch(*again, meeting_id));
  EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/segments"), 0u);
  EXPECT_EQ(service_->count("POST", "/v1/meetings/" + meeting_id + "/note/generate/start"), 0u);
  auto update = service_->requests("PATCH", "/v1/meetings/" + meeting_id);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0].json.value()["ended_at"], sent_end);
  EXPECT_EQ(again->finish(), 0);
  EXPECT_EQ(store::test::RawDb(library_file()).text("SELECT ended_at FROM meetings WHERE id = '" + meeting_id + "'"),
            sent_end);
  auto reader = library();
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->unfinished_meeting_rows("u1", std::nullopt, std::nullopt).empty());
}

// A take with a library row, cut off by SIGKILL with its recording: the row is left unended and no take record is
// written, so the next launch's first uploads pass (the one that takes unended rows) repairs both WAV files, ends
// the row at the longer track, sends the three tracks once and settles the row, leaving no file behind.
TEST_F(CrashRecovery, AKilledTakeWithALibraryRowIsRepairedAndSentByTheFirstUploadsPass) {
  auto take_row = [&](const std::string& columns) {
    return store::test::RawDb(library_file()).rows("SELECT " + columns + " FROM meeting_recordings");
  };
  std::string take_id;
  std::string meeting_id;
  {
    auto app = launch();
    ASSERT_TRUE(app->control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}}));
    auto started = app->control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE((*started)["holds_library"].get<bool>());
    meeting_id = (*started)["meeting_id"].get<std::string>();
    auto toggled = app->invoke("toggle_audio_recording");
    ASSERT_TRUE(toggled) << toggled.error();
    ASSERT_EQ(*toggled, true);
    auto rows = take_row("id, ended, microphone_file, system_file");
    ASSERT_EQ(rows.size(), 1u);
    take_id = rows[0][0];
    EXPECT_EQ(rows[0][1], "0");
    // Both tracks hold more than a second of audio, then the process dies without a word.
    const std::filesystem::path microphone = rows[0][2];
    const std::filesystem::path system = rows[0][3];
    ASSERT_TRUE(Headless::eventually([&] {
      std::error_code ec;
      return std::filesystem::file_size(microphone, ec) > 2 * 96000 &&
             std::filesystem::file_size(system, ec) > 2 * 96000;
    }, 60s));
    ASSERT_EQ(kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->finish(), 128 + SIGKILL);
  }
  const auto folder = library_file().parent_path() / "recordings" / meeting_id;
  const auto microphone = folder / (take_id + "-microphone.wav");
  const auto system = folder / (take_id + "-system.wav");
  // Tracked by its row alone: no take record for the take recovery to send it a second time.
  EXPECT_FALSE(std::filesystem::exists(folder / (take_id + ".json")));
  auto cut = take_row("ended, start_ms");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0][0], "0");
  const std::uint64_t start_ms = std::stoull(cut[0][1]);
  const std::uint64_t end_ms = start_ms + std::max(wav_audio_ms(microphone), wav_audio_ms(system));
  // This build's encoder writes "fake m4a of " and the size of the WAV it read: each track whole, and the mix of
  // the repaired files as long as the longer one.
  const auto microphone_bytes = std::filesystem::file_size(microphone);
  const auto system_bytes = std::filesystem::file_size(system);
  const std::map<std::string, std::uintmax_t> encoded{
      {"microphone", microphone_bytes},
      {"system", system_bytes},
      {"mixed", 44 + (std::max(microphone_bytes, system_bytes) - 44) / 2 * 2}};
  const std::string recordings = "/v1/meetings/" + meeting_id + "/recordings";
  service_->route("POST", recordings, standin::Reply::with_json(201, {{"data", nullptr}}), standin::Auth::access);
  service_->clear_log();

  auto again = launch();
  auto state = again->invoke("account_state");
  ASSERT_TRUE(state) << state.error();
  // The uploads task and the take recovery both wait 20 s after the start; the first pass runs then.
  ASSERT_TRUE(again->parked(20, 2));
  ASSERT_TRUE(again->control("clock", {{"advance", 20}}));
  ASSERT_TRUE(Headless::eventually([&] { return take_row("id").empty(); }, 60s));

  const auto sent = service_->requests("POST", recordings);
  std::vector<std::string> tracks;
  for (const auto& r : sent) {
    std::map<std::string, std::string> parts;
    for (const auto& part : r.parts) parts[part.name] = part.data;
    tracks.push_back(parts["track"]);
    EXPECT_EQ(parts["client_id"], take_id + ":" + parts["track"]);
    EXPECT_EQ(parts["start_ms"], std::to_string(start_ms));
    EXPECT_EQ(parts["end_ms"], std::to_string(end_ms));
    EXPECT_EQ(parts["file"], "fake m4a of " + std::to_string(encoded.at(parts["track"])));
  }
  EXPECT_EQ(tracks, (std::vector<std::string>{"microphone", "system", "mixed"}));
  EXPECT_TRUE(again->wait_log("recording " + take_id + ": recovered after the app stopped mid-take"));
  EXPECT_TRUE(Headless::eventually([&] { return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder); }));
  EXPECT_EQ(again->finish(), 0);
}

// Two copies on one data folder whose runtime folders differ (another login session): the second cannot reach the
// first through its own runtime folder, says in one line which copy holds the library and ends before it reads
// anything there. The first copy's meeting and take are untouched, on the service and on disk, and it records on.
// The control: once the first copy is gone, the very same start finishes the meeting and sends the take.
TEST_F(CrashRecovery, ASecondCopyOnTheSameLibraryEndsWithoutTouchingIt) {
  auto first = launch();
  auto take = start_take(*first);
  ASSERT_TRUE(take);
  const std::string meeting = "/v1/meetings/" + take->meeting_id;
  service_->route("POST", meeting + "/recordings", standin::Reply::with_json(201, {{"data", nullptr}}), standin::Auth::access);
  const std::set<std::string> take_files{take->take_id + "-microphone.wav", take->take_id + "-system.wav"};
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(take->folder)) names.insert(e.path().filename().string());
    return names;
  };
  ASSERT_EQ(files(), take_files);
  service_->clear_log();

  TempDir elsewhere;
  std::filesystem::permissions(elsewhere.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  const Headless::Options second_copy{
      .env = {{"BRUNQ_API_URL", service_->base_url()}, {"BRUNQ_TEST_WAITS", "1"},
              {"XDG_RUNTIME_DIR", elsewhere.path().string()}},
      .home = home_.path()};
  {
    Headless second(second_copy);
    auto refused = second.wait_log("Brunq is already running on the library in ");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["level"], "error");
    EXPECT_EQ((*refused)["message"],
              "Brunq is already running on the library in " + first->app_data_dir().string() + " (process " +
                  std::to_string(first->pid()) + ") and this launch cannot reach it (nothing answers on " +
                  (elsewhere / "io.brunq.desktop.sock").string() + "); this copy ends without touching the library");
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.lines().size(), 1u) << second.lines().size();
    // It never listened in its own runtime folder either.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  }
  // Neither a finish of the meeting nor its take reached the service (the first copy may push live lines), and the
  // take's files are the first copy's alone.
  EXPECT_EQ(service_->count("PATCH", meeting), 0u);
  EXPECT_EQ(service_->count("POST", meeting + "/segments"), 0u);
  EXPECT_EQ(service_->count("POST", meeting + "/note/generate/start"), 0u);
  EXPECT_EQ(service_->count("POST", meeting + "/recordings"), 0u);
  EXPECT_EQ(files(), take_files);
  EXPECT_EQ(store::test::RawDb(library_file()).text("SELECT ended FROM meeting_recordings"), "0");
  // The first copy records on: its take grows.
  const auto microphone = take->folder / (take->take_id + "-microphone.wav");
  const auto size = std::filesystem::file_size(microphone);
  ASSERT_TRUE(Headless::eventually([&] { return std::filesystem::file_size(microphone) > size + 96000; }, 60s));

  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  EXPECT_EQ(first->finish(), 128 + SIGKILL);
  Headless control(second_copy);
  ASSERT_TRUE(finished_and_sent(control, take->meeting_id));
  EXPECT_EQ(control.finish(), 0);
}

// An encoding cut off by the end of its process leaves its temporary beside the take's files: the next launch
// removes it before anything encodes, and once the take is sent nothing of it keeps the folder. A file that only
// looks alike stays.
TEST_F(CrashRecovery, AnEncodingTemporaryLeftByACrashIsRemovedAtTheNextLaunch) {
  std::optional<RunningTake> take;
  {
    auto app = launch();
    take = start_take(*app);
    ASSERT_TRUE(take);
    ASSERT_EQ(kill(app->pid(), SIGKILL), 0);
    EXPECT_EQ(app->finish(), 128 + SIGKILL);
  }
  // As mkstemps names them: "." + the output's stem + "." + six random letters and digits + ".m4a".
  const auto leftover = take->folder / ("." + take->take_id + "-microphone.q7Rz0K.m4a");
  const auto alike = take->folder / ("." + take->take_id + "-microphone.q7Rz0K.m4a.keep");
  for (const auto& file : {leftover, alike}) std::ofstream(file, std::ios::binary) << std::string(4096, '\x11');
  service_->route("POST", "/v1/meetings/" + take->meeting_id + "/recordings",
                  standin::Reply::with_json(201, {{"data", nullptr}}), standin::Auth::access);

  Headless again(Headless::Options{.env = {{"BRUNQ_API_URL", service_->base_url()}, {"BRUNQ_TEST_WAITS", "1"}},
                                   .home = home_.path()});
  // Gone at the launch, before the clock moves for any task.
  ASSERT_TRUE(again.wait_log("recording: removed " + leftover.string() + ", left by an encoding cut off"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(take->folder / (take->take_id + "-microphone.wav")));
  ASSERT_TRUE(finished_and_sent(again, take->meeting_id));
  ASSERT_TRUE(Headless::eventually([&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(take->folder)) names.insert(e.path().filename().string());
    return names == std::set<std::string>{alike.filename().string()};
  }));
  EXPECT_EQ(again.finish(), 0);
}

// The demo of `make run`: the stand-in keeps its users, sessions and meetings in its state file and the program
// its sign-in in the demo's own credential store. A run killed mid-meeting with a take, the stand-in ended with
// it, then both started again: the same user's meeting is finished, its take sent and the home page lists it.
TEST(DemoCrashRecovery, ASecondStartFinishesTheMeetingAndSendsItsTake) {
  standin::Provider provider{standin::ProviderOptions{.demo = true}};
  provider.start();
  TempDir demo;
  const standin::Options options{
      .demo = true, .demo_state_file = demo / "standin-state.json", .demo_provider_url = provider.url("/deepgram")};
  std::string meeting_id;
  std::string user_id;
  {
    standin::Standin service(options);
    service.start();
    Headless app(Headless::Options{.env = {{"BRUNQ_API_URL", service.base_url()}}, .home = demo.path()});
    auto signed_in = app.invoke("sign_in_password", {{"email", "newcomer@example.com"}, {"password", "any"}});
    ASSERT_TRUE(signed_in) << signed_in.error();
    auto state = app.invoke("account_state");
    ASSERT_TRUE(state) << state.error();
    user_id = (*state)["user"]["id"].get<std::string>();
    ASSERT_TRUE(app.control("fake_capture", {{"microphone", {{"tone", 440}}}, {"system", {{"tone", 220}}}}));
    auto started = app.control("recorder", {{"action", "start"}});
    ASSERT_TRUE(started) << started.error();
    meeting_id = (*started)["meeting_id"].get<std::string>();
    auto toggled = app.invoke("toggle_audio_recording");
    ASSERT_TRUE(toggled) << toggled.error();
    const auto folder = app.app_data_dir() / "recordings" / meeting_id;
    ASSERT_TRUE(Headless::eventually([&] {
      std::error_code ec;
      std::size_t filled = 0;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".wav" && e.file_size(ec) > 2 * 96000) ++filled;
      return filled == 2;
    }, 60s));
    ASSERT_EQ(kill(app.pid(), SIGKILL), 0);
    EXPECT_EQ(app.finish(), 128 + SIGKILL);
  }

  standin::Standin service(options);
  service.start();
  Headless again(Headless::Options{
      .env = {{"BRUNQ_API_URL", service.base_url()}, {"BRUNQ_TEST_WAITS", "1"}}, .home = demo.path()});
  // The main window asks who is signed in as it opens: the stored sign-in, the same user.
  auto state = again.invoke("account_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["user"]["id"], user_id);
  const std::string path = "/v1/meetings/" + meeting_id;
  ASSERT_TRUE(Headless::eventually([&] {
    return again.control("clock", {{"advance", 1}}) && service.count("PATCH", path) == 1 &&
           service.count("POST", path + "/recordings") == 3;
  }, 60s));
  EXPECT_TRUE(service.requests("PATCH", path).at(0).json.value()["ended_at"].is_string());
  auto listed = again.invoke("web_request", {{"method", "GET"}, {"path", "/meetings"}, {"body", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["data"].size(), 1u);
  EXPECT_EQ((*listed)["data"][0]["id"], meeting_id);
  EXPECT_EQ((*listed)["data"][0]["status"], "ready");
  EXPECT_TRUE(Headless::eventually([&] {
    std::error_code ec;
    const auto folder = again.app_data_dir() / "recordings" / meeting_id;
    return !std::filesystem::exists(folder, ec) || std::filesystem::is_empty(folder, ec);
  }));
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace brunq::test
