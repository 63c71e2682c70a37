// The recovery of unfinished meetings over a library file seeded beforehand, the recording marker on disk, the
// stand-in service and a manual clock.
#include "recorder/recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "api/api_client.h"
#include "recorder/finished_record.h"
#include "recorder/kept_lines.h"
#include "recorder/unfinished.h"
#include "standin/standin.h"
#include "store/sqlite_helpers.h"
#include "store/store.h"
#include "support/bounded_wait.h"
#include "support/log_capture.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::recorder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

constexpr std::string_view kApp = "io.brunq.test";
constexpr std::string_view kUser = "u1";

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool has_line(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class Recovery : public testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    signed_in_.emplace(service_, kApp, std::string(kUser));
    client_ = signed_in_->client();
    auto opened = store::open_store(dir_ / "brunq.sqlite");
    ASSERT_TRUE(opened) << opened.error().text();
    library_ = *opened;
  }
  void TearDown() override {
    runtime_.shutdown();
    service_.stop();
    signed_in_.reset();
  }

  // A meeting row of `owner` started at minute `minute`, seen last 10 minutes later.
  void meeting(const std::string& id, int minute, bool notes = true, std::string owner = std::string(kUser),
               std::optional<std::string> org = std::nullopt) {
    library_->upsert_meeting(id, owner, org, fmt::format("2026-01-01T00:{:02}:00.000Z", minute),
                             fmt::format("2026-01-01T00:{:02}:00.000Z", minute + 10), notes);
    service_.add_meeting(id);  // made by the run that left the row
  }
  void line(const std::string& meeting_id, const std::string& id, std::int64_t start, const std::string& channel,
            std::optional<std::string> speaker = std::nullopt, std::optional<std::string> voice = std::nullopt) {
    library_->upsert_segment(meeting_id, {id, start, start + 500, "text " + id, channel, "en",
                                               std::move(speaker), std::move(voice)});
  }
  // Runs raw SQL on the library file through a connection of its own.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "brunq.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::vector<std::string> unfinished() {
    std::vector<std::string> ids;
    for (const auto& row : library_->unfinished_meeting_rows(std::string(kUser), std::nullopt, std::nullopt))
      ids.push_back(row.id);
    return ids;
  }

  bool finish(const store::UnfinishedMeeting& row, UnreadableTranscripts& unreadable,
              std::size_t* finished_now = nullptr) {
    return test::bounded_get(
        asio::co_spawn(runtime_.executor(),
                       finish_unfinished_meeting(*client_, *library_, row, unreadable, finished_, finished_now),
                       asio::use_future));
  }
  store::UnfinishedMeeting row(const std::string& id) {
    for (const auto& r : library_->unfinished_meeting_rows(std::string(kUser), std::nullopt, std::nullopt))
      if (r.id == id) return r;
    ADD_FAILURE() << "no unfinished row " << id;
    return {};
  }

  RecoveryDeps deps(bool with_library = true) {
    return RecoveryDeps{.recorder = &recorder_,
                        .client = client_,
                        .library = with_library ? library_ : nullptr,
                        .marker = marker_,
                        .notes_after_meeting = [this] { return notes_preference_; },
                        .unreadable = &unreadable_,
                        .finished = &finished_,
                        .recovered = [this](std::size_t n) { recovered_.push_back(n); }};
  }
  // Spawns the recovery, moves the clock past its delay once it sleeps, and waits for its end.
  void recover(RecoveryDeps d) {
    auto done = asio::co_spawn(runtime_.executor(), recover_unfinished_meetings(std::move(d)), asio::use_future);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         clock_->sleepers().empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(clock_->sleepers().size(), 1u);
    clock_->advance(kRecoveryDelay);
    test::bounded_get(done);
  }
  void running(const std::string& meeting_id) {
    auto fill = [this, meeting_id]() -> asio::awaitable<void> {
      auto slot = co_await recorder_.session.lock();
      RecordingSession session;
      session.meeting_id = meeting_id;
      *slot = std::move(session);
    };
    test::bounded_get(asio::co_spawn(runtime_.executor(), fill(), asio::use_future));
  }
  // Method and path of every request after the sign-in's, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path marker_ = dir_ / "data" / "recording.json";
  standin::Standin service_{standin::Options{.demo = true}};
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<api::ApiClient> client_;
  std::shared_ptr<store::Store> library_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  base::Runtime runtime_{2, 1, "recovery", clock_};
  Recorder recorder_{runtime_.clock()};
  UnreadableTranscripts unreadable_{dir_ / "data" / std::string(kUnreadableFileName)};
  FinishedRecords finished_{dir_ / "data" / std::string(kFinishedFileName)};
  bool notes_preference_ = true;
  std::vector<std::size_t> recovered_;  // what each recovery pass said it finished
};

// The user's unfinished rows become finish requests, oldest first, each finished before the next starts; the
// running meeting, completed rows, other owners and other workspaces are left alone.
TEST_F(Recovery, RowsBecomeTheFinishRequestsOneAfterAnother) {
  test::LogCapture logs;
  meeting("m-1", 1);
  line("m-1", "a", 1000, "microphone");
  line("m-1", "b", 2000, "system", "Ana");
  line("m-1", "c", 3000, "room", "Speaker 1", "s1");
  line("m-1", "d", 4000, "room", "Bo", "s2");
  line("m-1", "e", 5000, "phone");
  meeting("m-2", 2, false);
  library_->end_meeting("m-2", "2026-01-01T00:05:00.000Z");
  meeting("m-done", 3);
  library_->mark_meeting_completed("m-done");
  meeting("m-run", 4);
  meeting("m-theirs", 5, true, "u2");
  meeting("m-elsewhere", 6, true, std::string(kUser), "org-other");
  meeting("m-here", 7, false, std::string(kUser), "org-demo");
  running("m-run");
  service_.clear_log();

  recover(deps());

  // Each without a finish record: the service is asked first whether it has the meeting ended already.
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/state", "GET /v1/state", "GET /v1/meetings/m-1",
                                              "GET /v1/meetings/m-1/segments", "POST /v1/meetings/m-1/segments",
                                              "PATCH /v1/meetings/m-1", "POST /v1/meetings/m-1/note/generate/start",
                                              "GET /v1/meetings/m-2", "PATCH /v1/meetings/m-2",
                                              "GET /v1/meetings/m-here", "PATCH /v1/meetings/m-here"}));
  auto segments = service_.requests("POST", "/v1/meetings/m-1/segments").at(0).json.value();
  std::vector<std::string> ids, speakers;
  for (const auto& s : segments["segments"]) {
    ids.push_back(s["client_id"]);
    speakers.push_back(s["speaker_client_id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(speakers, (std::vector<std::string>{"me", "p1", "s1", "s2"}));
  json labels = json::object();
  for (const auto& s : segments["speakers"]) labels[s["client_id"].get<std::string>()] = s["label"];
  EXPECT_EQ(labels, (json{{"me", "Me"}, {"p1", "Ana"}, {"s1", "Speaker 1"}, {"s2", "Bo"}}));
  EXPECT_EQ(service_.requests("PATCH", "/v1/meetings/m-1").at(0).json.value()["ended_at"],
            "2026-01-01T00:11:00.000Z");
  EXPECT_EQ(service_.requests("PATCH", "/v1/meetings/m-2").at(0).json.value()["ended_at"],
            "2026-01-01T00:05:00.000Z");
  EXPECT_EQ(unfinished(), (std::vector<std::string>{"m-run", "m-elsewhere"}));
  const auto lines = logs.lines();
  EXPECT_TRUE(has_line(lines, "info brunq_desktop_lib::unfinished meeting m-1: finished after the app stopped "
                              "mid-meeting (4 lines, notes: true)"));
  EXPECT_TRUE(has_line(lines, "meeting m-2: finished after the app stopped mid-meeting (0 lines, notes: false)"));
  // The start's notice counts the three meetings finished now.
  EXPECT_EQ(recovered_, std::vector<std::size_t>{3});
}

// The records file unreadable for a moment (a read error, not damage) while a stop writes its entry: no entry
// is lost, a finish asked meanwhile waits, and the next launch finishes the earlier meeting from its record,
// without its notes a second time. The control run has no fault.
TEST_F(Recovery, ARecordsFileUnreadableForAMomentLosesNoEntry) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "the file unreadable during a write" : "control: no fault");
    test::TempDir dir;
    const auto file = dir / std::string(kFinishedFileName);
    const auto bytes = dir / "records-data";  // the file's bytes, behind a link, to be made unreadable and back
    const std::string id = fault ? "f" : "c";
    meeting(id, 1, true);
    line(id, "l" + id, 1000, "microphone");
    // A stop cut off during its note start, after its lines went through.
    const FinishedEntry stopped{"2026-01-01T00:30:00.000Z", 1, false, false, true};
    const FinishedEntry other{"2026-01-01T00:50:00.000Z", 2, true, false};
    auto attempt = [&](FinishedRecords& records) {
      return test::bounded_get(asio::co_spawn(
          runtime_.executor(), finish_unfinished_meeting(*client_, *library_, row(id), unreadable_, records),
          asio::use_future));
    };
    {
      FinishedRecords running(file);
      ASSERT_TRUE(running.put(id, stopped));
      std::filesystem::rename(file, bytes);
      std::filesystem::create_symlink(bytes, file);
      if (fault) {
        std::filesystem::rename(bytes, dir / "saved");
        std::filesystem::create_directory(bytes);
      }
      EXPECT_EQ(running.put("other", other), !fault);
      if (fault) {
        service_.clear_log();
        EXPECT_FALSE(attempt(running));
        EXPECT_TRUE(sent().empty());
        std::filesystem::remove(bytes);
        std::filesystem::rename(dir / "saved", bytes);
      }
      EXPECT_TRUE(running.flush());
    }
    FinishedRecords next_launch(file);
    EXPECT_EQ(next_launch.find("other"), other);
    service_.clear_log();
    EXPECT_TRUE(attempt(next_launch));
    EXPECT_EQ(sent(), (std::vector<std::string>{"POST /v1/meetings/" + id + "/segments", "PATCH /v1/meetings/" + id}));
    EXPECT_EQ(service_.count("POST", "/v1/meetings/" + id + "/note/generate/start"), 0u);
  }
}

// A stop that finished the meeting on the service but could write neither its row nor its record (a full disk,
// then a relaunch) is not finished again: the service's end is kept, on the service and in the row, its notes are
// not started a second time, and a library holding fewer lines than the service sends none. A meeting the service
// has no end for is finished as one a crash cut off.
TEST_F(Recovery, AMeetingTheServiceHasEndedKeepsItsEndAndNotes) {
  const std::string end = "2026-01-01T00:04:30.000Z";
  struct Case {
    const char* name;
    json service_meeting;  // what GET /meetings/{id} answers
    std::vector<std::string> requests;
    std::string row_end;
  };
  const std::vector<Case> cases = {
      {"ended on the service",
       {{"id", "x"}, {"ended_at", end}},
       {"GET {}", "GET {}/segments", "PATCH {}"},
       end},
      {"no end on the service",
       {{"id", "x"}, {"ended_at", nullptr}},
       {"GET {}", "GET {}/segments", "POST {}/segments", "PATCH {}", "POST {}/note/generate/start"},
       "2026-01-01T00:11:00.000Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ended" + std::to_string(++n);
    const std::string path = "/v1/meetings/" + id;
    meeting(id, 1, true);
    line(id, "a", 1000, "microphone");
    line(id, "b", 2000, "microphone");
    service_.route("GET", path, standin::Reply::with_json(200, {{"data", c.service_meeting}}), standin::Auth::access);
    // The service holds the stop's three lines when it has the meeting ended, none otherwise.
    const json lines = c.service_meeting["ended_at"].is_string()
                           ? json::array({{{"id", "a"}}, {{"id", "b"}}, {{"id", "c"}}})
                           : json::array();
    service_.route("GET", path + "/segments", standin::Reply::with_json(200, {{"data", lines}}), standin::Auth::access);
    service_.clear_log();
    EXPECT_TRUE(finish(row(id), unreadable_));
    std::vector<std::string> expected;
    for (const std::string& r : c.requests) {
      const auto at = r.find("{}");
      expected.push_back(r.substr(0, at) + path + r.substr(at + 2));
    }
    EXPECT_EQ(sent(), expected);
    auto patch = service_.requests("PATCH", path);
    ASSERT_EQ(patch.size(), 1u);
    EXPECT_EQ(patch[0].json.value()["ended_at"], c.row_end);
    EXPECT_EQ(store::test::RawDb(dir_ / "brunq.sqlite").text("SELECT ended_at FROM meetings WHERE id = '" + id + "'"),
              c.row_end);
  }
  EXPECT_TRUE(unfinished().empty());
}

// A record whose finish the service has whole but whose lines the library refused (a full disk at the stop)
// stores those lines before the row is completed; while the library still refuses them the row stays open.
TEST_F(Recovery, TheLinesARecordKeptReachTheLibraryBeforeItsRowIsCompleted) {
  const std::string end = "2026-01-01T00:30:00.000Z";
  const store::StoredSegment kept{"c", 3000, 3500, "text c", "microphone", "en", std::nullopt, std::nullopt};
  meeting("m", 1, true);
  line("m", "a", 1000, "microphone");
  ASSERT_TRUE(finished_.put("m", FinishedEntry{end, 2, false, true, true, {kept}}));
  service_.clear_log();

  // Another connection holds the library's write lock: the line cannot go in, and the row waits with it.
  {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "brunq.sqlite").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(finish(row("m"), unreadable_));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});
  EXPECT_TRUE(finished_.find("m").value().has_value());

  EXPECT_TRUE(finish(row("m"), unreadable_));
  EXPECT_TRUE(sent().empty()) << "the service had everything";
  EXPECT_TRUE(unfinished().empty());
  std::vector<std::string> ids;
  const auto stored = library_->meeting_segments("m");
  ASSERT_TRUE(stored);
  for (const auto& l : *stored) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(store::test::RawDb(dir_ / "brunq.sqlite").text("SELECT ended_at FROM meetings WHERE id = 'm'"), end);
  EXPECT_FALSE(finished_.find("m").value().has_value());
}

// A finished meeting's row keeps the end the service was told.
TEST_F(Recovery, TheRowKeepsTheEndSent) {
  meeting("m", 1, false);
  line("m", "a", 1000, "microphone");
  ASSERT_TRUE(finish(row("m"), unreadable_));
  EXPECT_EQ(store::test::RawDb(dir_ / "brunq.sqlite").text("SELECT ended_at FROM meetings WHERE id = 'm'"),
            "2026-01-01T00:11:00.000Z");
}

// A stop that had begun telling the service left a finished record: the meeting is finished from it, with the end
// the stop sent, never with fewer lines than the service holds, and without asking for notes a second time. Lines
// whose post did not go through are sent as the library and the record hold them.
TEST_F(Recovery, AFinishedRecordDecidesWhatIsSentAgain) {
  const std::string end = "2026-01-01T00:30:00.000Z";
  const store::StoredSegment kept{"c", 3000, 3500, "text c", "microphone", "en", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    FinishedEntry record;
    std::vector<std::string> requests;  // with {} for the meeting's path
    std::vector<std::string> lines;     // the ids the lines' post carried
  };
  const Case cases[] = {
      {"the service had everything, the row was not marked", {end, 3, false, true, true}, {}, {}},
      {"cut off during the note start after its lines went, fewer lines stored",
       {end, 3, false, false, true},
       {"PATCH {}"},
       {}},
      {"cut off before the notes, as many lines stored",
       {end, 2, true, false},
       {"GET {}/segments", "POST {}/segments", "PATCH {}", "POST {}/note/generate/start"},
       {"a", "b"}},
      {"its lines' post failed, fewer lines stored",
       {end, 3, true, false},
       {"GET {}/segments", "POST {}/segments", "PATCH {}", "POST {}/note/generate/start"},
       {"a", "b"}},
      {"its lines' post failed, the line the library refused kept beside the record",
       {end, 3, true, false, false, {kept}},
       {"GET {}/segments", "POST {}/segments", "PATCH {}", "POST {}/note/generate/start"},
       {"a", "b", "c"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++n);
    const std::string path = "/v1/meetings/" + id;
    meeting(id, 1, true);
    line(id, "a", 1000, "microphone");
    line(id, "b", 2000, "microphone");
    ASSERT_TRUE(finished_.put(id, c.record));
    service_.clear_log();
    EXPECT_TRUE(finish(row(id), unreadable_));
    std::vector<std::string> expected;
    for (const std::string& r : c.requests) {
      const auto at = r.find("{}");
      expected.push_back(r.substr(0, at) + path + r.substr(at + 2));
    }
    EXPECT_EQ(sent(), expected);
    if (auto patch = service_.requests("PATCH", path); !patch.empty()) {
      EXPECT_EQ(patch[0].json.value()["ended_at"], end);
    }
    std::vector<std::string> posted;
    if (auto lines = service_.requests("POST", path + "/segments"); !lines.empty())
      for (const auto& l : lines[0].json.value()["segments"]) posted.push_back(l["client_id"]);
    EXPECT_EQ(posted, c.lines);
    EXPECT_TRUE(unfinished().empty());
    EXPECT_EQ(store::test::RawDb(dir_ / "brunq.sqlite").text("SELECT ended_at FROM meetings WHERE id = '" + id + "'"),
              end);
    EXPECT_EQ(finished_.find(id), std::nullopt);
  }
}

// Without a record that says the lines went through, the service's own list decides: a longer one is never
// replaced by the shorter list the library holds; a failed look, or an answer that is no list, keeps the meeting
// for a later attempt, which finishes it once the service answers with its list.
TEST_F(Recovery, TheServiceListIsNeverReplacedByAShorterOne) {
  struct Case {
    const char* name;
    Reply answer;  // to GET "/segments"
    bool posted;
    bool done;
  };
  const json two = json::array({json{{"id", "x"}}, json{{"id", "y"}}});
  const json three = json::array({json{{"id", "x"}}, json{{"id", "y"}}, json{{"id", "z"}}});
  const Case cases[] = {
      {"the service holds fewer", Reply::with_json(200, {{"data", json::array({json{{"id", "x"}}})}}), true, true},
      {"the service holds as many", Reply::with_json(200, {{"data", two}}), true, true},
      {"the service holds more", Reply::with_json(200, {{"data", three}}), false, true},
      {"an answer that is no list", Reply::with_json(200, {{"data", nullptr}}), false, false},
      {"the service is unavailable", Reply::with_json(503, {{"message", "busy"}}), false, false},
      {"the meeting is gone", Reply::with_json(404, {{"message", "gone"}}), false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    meeting(id, 1, false);
    line(id, "a", 1000, "microphone");
    line(id, "b", 2000, "microphone");
    service_.route("GET", "/v1/meetings/" + id + "/segments", c.answer, Auth::access);
    EXPECT_EQ(finish(row(id), unreadable_), c.done);
    EXPECT_EQ(service_.count("POST", "/v1/meetings/" + id + "/segments"), c.posted ? 1u : 0u);
    const auto left = unfinished();
    EXPECT_EQ(std::find(left.begin(), left.end(), id) == left.end(), c.done);
    if (c.done) continue;
    // Asked again once the service answers with its list: the finish goes through.
    service_.route("GET", "/v1/meetings/" + id + "/segments", Reply::with_json(200, {{"data", json::array()}}),
                   Auth::access);
    EXPECT_TRUE(finish(row(id), unreadable_));
    EXPECT_EQ(service_.count("POST", "/v1/meetings/" + id + "/segments"), 1u);
  }
}

// After a crash the meeting ends at the latest of its last heartbeat, its last stored line's end and its takes'
// audio (an ended take's end, a cut-off take's files), the last two counted from its start.
TEST_F(Recovery, ACrashedMeetingEndsWhereItsLinesAndTakesReach) {
  struct Case {
    const char* name;
    std::int64_t line_end_ms;
    std::optional<std::int64_t> take_end_ms;  // an ended take from 0 to here
    std::int64_t cut_take_seconds;            // a cut-off take from 60 s holding this much audio
    const char* ended_at;
  };
  // The meeting starts at 00:01:00 and its last heartbeat is 00:11:00.
  const Case cases[] = {
      {"the heartbeat is latest", 5'000, 500'000, 0, "2026-01-01T00:11:00.000Z"},
      {"the last line is latest", 652'700, std::nullopt, 0, "2026-01-01T00:11:52.700Z"},
      {"an ended take is latest", 5'000, 700'000, 0, "2026-01-01T00:12:40.000Z"},
      {"a cut-off take is latest", 5'000, std::nullopt, 620, "2026-01-01T00:12:20.000Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++n);
    meeting(id, 1, false);
    library_->upsert_segment(id, {id + "-a", c.line_end_ms - 500, c.line_end_ms, "text", "microphone", "en",
                                  std::nullopt, std::nullopt});
    if (c.take_end_ms) {
      ASSERT_TRUE(library_->insert_recording_row(id + "-t1", id, std::string(kUser), 0,
                                                 (dir_ / (id + "-t1.wav")).string(), std::nullopt));
      ASSERT_TRUE(library_->mark_recording_ended(id + "-t1", *c.take_end_ms, false));
    }
    if (c.cut_take_seconds > 0) {
      const auto file = dir_ / (id + "-t2.wav");
      write_text(file, "");
      std::filesystem::resize_file(file, 44 + static_cast<std::uintmax_t>(c.cut_take_seconds) * 48000 * 2);
      ASSERT_TRUE(library_->insert_recording_row(id + "-t2", id, std::string(kUser), 60'000, file.string(),
                                                 std::nullopt));
    }
    service_.clear_log();
    ASSERT_TRUE(finish(row(id), unreadable_));
    EXPECT_EQ(service_.requests("PATCH", "/v1/meetings/" + id).at(0).json.value()["ended_at"], c.ended_at);
  }
}

// A finish whose bookkeeping cannot be written (no room for the record, the row cannot be marked) keeps it in
// memory: a second attempt in the same run sends nothing and marks the row once it can.
TEST_F(Recovery, BookkeepingThatCannotBeWrittenIsKeptInMemory) {
  const auto blocker = dir_ / "blocked";
  write_text(blocker, "a file where the records' folder should be");
  FinishedRecords records(blocker / std::string(kFinishedFileName));
  meeting("m", 1, true);
  line("m", "a", 1000, "microphone");
  store::test::RawDb other(dir_ / "brunq.sqlite");
  service_.route("POST", "/v1/meetings/m/note/generate/start", [&](const standin::LoggedRequest&) {
    other.exec("BEGIN IMMEDIATE");
    return Reply::with_json(200, {{"data", nullptr}});
  }, Auth::access);
  auto attempt = [&] {
    return test::bounded_get(asio::co_spawn(
        runtime_.executor(), finish_unfinished_meeting(*client_, *library_, row("m"), unreadable_, records),
        asio::use_future));
  };
  EXPECT_TRUE(attempt());
  EXPECT_EQ(records.find("m"), (FinishedEntry{"2026-01-01T00:11:00.000Z", 1, false, true, true}));
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});
  EXPECT_TRUE(attempt());  // the row is still locked
  other.exec("ROLLBACK");
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});

  EXPECT_TRUE(attempt());
  EXPECT_TRUE(unfinished().empty());
  EXPECT_EQ(service_.count("POST", "/v1/meetings/m/segments"), 1u);
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/m"), 1u);
  EXPECT_EQ(service_.count("POST", "/v1/meetings/m/note/generate/start"), 1u);
  // Written once it can be.
  std::filesystem::remove(blocker);
  EXPECT_TRUE(records.flush());
  EXPECT_EQ(records.find("m"), std::nullopt);
}

// The note request is recorded before it goes, so a launch cut off during it does not ask again; a row that
// cannot be marked keeps a done record, so the next launch only marks it.
TEST_F(Recovery, ARecordOutlivesAFinishThatCouldNotBeSettled) {
  meeting("m", 1, true);
  line("m", "a", 1000, "microphone");
  ASSERT_TRUE(finished_.put("m", FinishedEntry{"2026-01-01T00:30:00.000Z", 1, true, false}));
  // The row is locked by another connection while the notes are asked for.
  store::test::RawDb other(dir_ / "brunq.sqlite");
  service_.route("POST", "/v1/meetings/m/note/generate/start", [&](const standin::LoggedRequest&) {
    other.exec("BEGIN IMMEDIATE");
    return Reply::with_json(200, {{"data", nullptr}});
  }, Auth::access);
  EXPECT_TRUE(finish(row("m"), unreadable_));
  other.exec("ROLLBACK");
  EXPECT_EQ(finished_.find("m"), (FinishedEntry{"2026-01-01T00:30:00.000Z", 1, false, true, true}));
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});

  service_.clear_log();
  EXPECT_TRUE(finish(row("m"), unreadable_));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(unfinished().empty());
  EXPECT_EQ(finished_.find("m"), std::nullopt);
}

TEST_F(Recovery, TheServiceAnswerDecidesWhetherTheRowIsDone) {
  struct Case {
    const char* name;
    unsigned status;
    bool done;
    const char* log;  // a line expected in the log; empty: no line of the unfinished target
    std::size_t finished_now;  // counted as finished on the service by this call
  };
  const Case cases[] = {
      {"finished", 200, true, "meeting m: finished after the app stopped mid-meeting (1 lines, notes: false)", 1},
      {"not found", 404, true, "", 0},
      {"forbidden", 403, true, "", 0},
      {"unavailable", 503, false, "warn brunq_desktop_lib::unfinished meeting m: couldn't finish it yet: 503: busy", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    meeting("m", 1, false);
    line("m", "a", 1000, "microphone");
    service_.route("PATCH", "/v1/meetings/m", Reply::with_json(c.status, {{"message", "busy"}}), Auth::access);
    std::size_t finished_now = 0;
    EXPECT_EQ(finish(row("m"), unreadable_, &finished_now), c.done);
    EXPECT_EQ(finished_now, c.finished_now);
    EXPECT_EQ(unfinished().empty(), c.done);
    const auto lines = logs.lines();
    if (*c.log) {
      EXPECT_TRUE(has_line(lines, c.log)) << testing::PrintToString(lines);
    } else {
      EXPECT_FALSE(has_line(lines, "unfinished")) << testing::PrintToString(lines);
    }
  }
}

// A transcript that cannot be read keeps its meeting open for later launches; at the fifth launch the meeting is
// finished without it, with a warning.
TEST_F(Recovery, AnUnreadableTranscriptWaitsForLaterLaunches) {
  meeting("m", 1);
  line("m", "a", 1000, "microphone");
  sql("INSERT INTO transcript_segments (id, meeting_id, start_ms, end_ms, text, channel) "
      "VALUES ('bad', 'm', 'not a number', 2, 'x', 'microphone')");
  const auto counts = dir_ / "data" / std::string(kUnreadableFileName);
  for (int launch = 1; launch < kUnreadableLaunchLimit; ++launch) {
    UnreadableTranscripts this_launch(counts);
    EXPECT_FALSE(finish(row("m"), this_launch));
    EXPECT_FALSE(finish(row("m"), this_launch));  // counted once per launch
  }
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/m"), 0u);
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});

  test::LogCapture logs;
  UnreadableTranscripts last_launch(counts);
  EXPECT_TRUE(finish(row("m"), last_launch));
  EXPECT_EQ(service_.count("POST", "/v1/meetings/m/segments"), 0u);
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/m"), 1u);
  EXPECT_EQ(service_.count("POST", "/v1/meetings/m/note/generate/start"), 0u);
  EXPECT_TRUE(unfinished().empty());
  EXPECT_TRUE(has_line(logs.lines(), "warn brunq_desktop_lib::unfinished meeting m: finishing it without its "
                                     "transcript, unreadable at 5 launches"));
  EXPECT_FALSE(std::filesystem::exists(counts));  // nothing left to count

  // A broken connection lock is unreadable too: nothing is sent.
  meeting("n", 2);
  auto pending = row("n");
  library_->poison_for_tests();
  UnreadableTranscripts another(counts);
  EXPECT_FALSE(finish(pending, another));
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/n"), 0u);
}

// The recovery and the uploads task finishing one meeting at once: the second caller is turned away while the
// first one's requests run, so the lines go once.
TEST_F(Recovery, TwoConcurrentFinishesOfOneMeetingSendOnce) {
  meeting("m", 1);
  line("m", "a", 1000, "microphone");
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  service_.route(
      "POST", "/v1/meetings/m/segments",
      [&entered, released](const standin::LoggedRequest&) {
        entered.set_value();
        released.wait();
        return Reply::with_json(200, {{"data", nullptr}});
      },
      Auth::access);
  const auto pending = row("m");
  auto first = asio::co_spawn(runtime_.executor(), finish_unfinished_meeting(*client_, *library_, pending, unreadable_),
                              asio::use_future);
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(finish(pending, unreadable_));
  release.set_value();
  EXPECT_TRUE(test::bounded_get(first));
  EXPECT_EQ(service_.count("POST", "/v1/meetings/m/segments"), 1u);
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/m"), 1u);
  // Once done, the meeting can be claimed again.
  FinishingClaim again("m");
  EXPECT_TRUE(again.held());
}

TEST_F(Recovery, NothingBeforeTheDelayNorWhenSignedOut) {
  std::filesystem::create_directories(marker_.parent_path());
  const std::string marker = R"({"last_seen":"2026-01-01T00:00:00.000Z","meeting_id":"k"})";
  write_text(marker_, marker);
  meeting("m", 1);
  service_.clear_log();
  // Signed out (a client whose credential entry holds no session): neither the rows nor the marker are looked at.
  RecoveryDeps signed_out = deps();
  signed_out.client = api::new_api_client(service_.base_url(), "io.brunq.nobody", "session");
  recover(std::move(signed_out));
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(read_text(marker_), marker);
  EXPECT_EQ(unfinished(), std::vector<std::string>{"m"});

  // Signed in: nothing until the delay has passed on the clock.
  auto done = asio::co_spawn(runtime_.executor(), recover_unfinished_meetings(deps()), asio::use_future);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       clock_->sleepers().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(2ms);
  clock_->advance(kRecoveryDelay - 1s);
  // Still asleep, the last second to go.
  ASSERT_EQ(clock_->sleepers().size(), 1u);
  EXPECT_EQ(clock_->sleepers()[0].remaining, base::TaskClock::Duration(1s));
  EXPECT_NE(done.wait_for(0ms), std::future_status::ready);
  EXPECT_TRUE(service_.requests().empty());
  clock_->advance(1s);
  test::bounded_get(done);
  EXPECT_TRUE(unfinished().empty());
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

// What the marker step does with each kind of marker.
TEST_F(Recovery, TheMarkerTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
    std::vector<std::string> requests;  // after the two GET "/state"
    const char* log = "";
    std::optional<Reply> patch = std::nullopt;
    std::optional<std::string> running = std::nullopt;
    bool notes = true;
  };
  const std::string seen = R"("last_seen":"2026-01-01T00:20:00.000Z")";
  const std::vector<Case> cases = {
      {"not JSON", "{\"meeting_id\":", false, {}},
      {"not UTF-8", "{\"last_seen\":\"\xff\",\"meeting_id\":\"k\"}", true, {}},
      {"not an object", "[\"k\"]", false, {}},
      {"meeting id not text", "{" + seen + ",\"meeting_id\":7}", false, {}},
      {"last seen missing", R"({"meeting_id":"k"})", false, {}},
      {"empty meeting id", "{" + seen + ",\"meeting_id\":\"\"}", false, {}},
      {"owner not text", "{" + seen + ",\"meeting_id\":\"k\",\"owner_user_id\":1}", false, {}},
      {"another owner's", "{" + seen + ",\"meeting_id\":\"k\",\"owner_user_id\":\"u2\"}", true, {}},
      {"the running meeting's", "{" + seen + ",\"meeting_id\":\"k\"}", true, {}, "", std::nullopt, "k"},
      {"finished, notes",
       "{" + seen + ",\"meeting_id\":\"k\",\"owner_user_id\":\"u1\"}",
       false,
       {"GET /v1/policy/features", "PATCH /v1/meetings/k", "POST /v1/meetings/k/note/generate/start"},
       "info brunq_desktop_lib::unfinished meeting k: finished after the app stopped mid-meeting (notes: true)"},
      {"finished, no notes wanted",
       "{" + seen + ",\"meeting_id\":\"a/b\"}",
       false,
       {"PATCH /v1/meetings/a%2Fb"},
       "meeting a/b: finished after the app stopped mid-meeting (notes: false)",
       std::nullopt,
       std::nullopt,
       false},
      {"refused", "{" + seen + ",\"meeting_id\":\"k\"}", false, {"GET /v1/policy/features", "PATCH /v1/meetings/k"}, "",
       Reply::with_json(404, {{"message", "gone"}})},
      {"unavailable", "{" + seen + ",\"meeting_id\":\"k\"}", true, {"GET /v1/policy/features", "PATCH /v1/meetings/k"},
       "warn brunq_desktop_lib::unfinished meeting k: couldn't finish it yet: 503: busy",
       Reply::with_json(503, {{"message", "busy"}})},
  };
  std::filesystem::create_directories(marker_.parent_path());
  // Made by the run that left the marker.
  service_.add_meeting("k");
  service_.add_meeting("a%2Fb");  // as the path carries it
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(marker_, c.bytes);
    service_.clear_routes();
    if (c.patch) service_.route("PATCH", "/v1/meetings/k", *c.patch, Auth::access);
    if (c.running) running(*c.running);
    notes_preference_ = c.notes;
    service_.clear_log();
    test::LogCapture logs;
    recover(deps());
    std::vector<std::string> expected{"GET /v1/state", "GET /v1/state"};
    expected.insert(expected.end(), c.requests.begin(), c.requests.end());
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(read_text(marker_), c.kept ? std::optional(c.bytes) : std::nullopt);
    if (*c.log) {
      EXPECT_TRUE(has_line(logs.lines(), c.log)) << testing::PrintToString(logs.lines());
    } else {
      EXPECT_FALSE(has_line(logs.lines(), "unfinished")) << testing::PrintToString(logs.lines());
    }
    for (const std::string& request : c.requests) {
      if (!request.starts_with("PATCH ")) continue;
      auto body = service_.requests("PATCH", request.substr(6)).at(0).json.value();
      EXPECT_EQ(body["ended_at"], "2026-01-01T00:20:00.000Z");
      EXPECT_TRUE(body["processed_at"].is_string());
    }
    if (c.running) {
      auto empty = [this]() -> asio::awaitable<void> { (co_await recorder_.session.lock())->reset(); };
      test::bounded_get(asio::co_spawn(runtime_.executor(), empty(), asio::use_future));
    }
  }
}

// A marker whose meeting the rows finished in the same run goes without a request of its own; without a library
// the marker is still handled.
TEST_F(Recovery, TheMarkerAfterTheRows) {
  std::filesystem::create_directories(marker_.parent_path());
  service_.add_meeting("k");
  meeting("m", 1, false);
  write_text(marker_, R"({"last_seen":"2026-01-01T00:20:00.000Z","meeting_id":"m"})");
  service_.clear_log();
  recover(deps());
  EXPECT_EQ(service_.count("PATCH", "/v1/meetings/m"), 1u);
  EXPECT_FALSE(std::filesystem::exists(marker_));

  write_text(marker_, R"({"last_seen":"2026-01-01T00:20:00.000Z","meeting_id":"k"})");
  meeting("n", 2, false);
  service_.clear_log();
  recover(deps(false));
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /v1/state", "GET /v1/state", "GET /v1/policy/features",
                                              "PATCH /v1/meetings/k", "POST /v1/meetings/k/note/generate/start"}));
  EXPECT_FALSE(std::filesystem::exists(marker_));
  EXPECT_EQ(unfinished(), std::vector<std::string>{"n"});
  // A meeting finished from its row is not counted again for its marker.
  EXPECT_EQ(recovered_, (std::vector<std::size_t>{1, 1}));
}

// The lines kept beside the marker go with its finish, whichever form the file has; a file whose lines cannot be
// read at all is set aside with a warning, bytes unchanged, and the meeting finished without it, never deleted
// with the marker.
TEST_F(Recovery, TheLinesKeptBesideTheMarkerGoWithItsFinishOrAreSetAside) {
  const store::StoredSegment a{"a", 0, 900, "hello", "microphone", "en", std::nullopt, std::nullopt};
  const store::StoredSegment b{"b", 1000, 1900, "again", "system", "en", std::nullopt, std::nullopt};
  const auto lines_file = kept_lines_path(marker_);
  struct Case {
    const char* name;
    std::string meeting;
    std::function<void()> keep;
    std::vector<std::string> sent;  // the ids the finish's "/segments" post carries
    bool set_aside = false;
  };
  const Case cases[] = {
      {"kept as changes, the last one torn", "k1",
       [&] {
         KeptLines kept(lines_file, "k1");
         kept.change("a", a);
         kept.change("b", b);
         kept.change("c", store::StoredSegment{"c", 2000, 2900, "gone", "system", "en", std::nullopt, std::nullopt});
         kept.change("c", std::nullopt);
         std::ofstream(lines_file, std::ios::binary | std::ios::app) << R"({"id":"d","line":{"chan)";
       },
       {"a", "b"}},
      {"the form an older build wrote", "k2",
       [&] {
         write_text(lines_file, json({{"meeting_id", "k2"}, {"lines", json::array({stored_line_json(a)})}}).dump());
       },
       {"a"}},
      {"damaged", "k3", [&] { write_text(lines_file, R"({"lines":[{"channel":"microphone","end_ms":900,)"); }, {}, true},
  };
  std::filesystem::create_directories(marker_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(marker_.parent_path()))
      if (e.path().filename().string().starts_with(kKeptLinesSetAsidePrefix)) std::filesystem::remove(e.path());
    write_text(marker_, R"({"last_seen":"2026-01-01T00:20:00.000Z","meeting_id":")" + c.meeting + "\"}");
    c.keep();
    const std::string bytes = read_text(lines_file).value_or("");
    service_.clear_log();
    test::LogCapture logs;
    recover(deps(false));
    EXPECT_FALSE(std::filesystem::exists(marker_));
    EXPECT_EQ(service_.count("PATCH", "/v1/meetings/" + c.meeting), 1u);
    std::vector<std::string> sent;
    for (const auto& post : service_.requests("POST", "/v1/meetings/" + c.meeting + "/segments"))
      for (const auto& s : post.json.value().at("segments")) sent.push_back(s.at("client_id").get<std::string>());
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(std::filesystem::exists(lines_file));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(marker_.parent_path()))
      if (e.path().filename().string().starts_with(kKeptLinesSetAsidePrefix)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), c.set_aside ? 1u : 0u);
    EXPECT_EQ(has_line(logs.lines(), "recording-lines.json was damaged; kept as"), c.set_aside)
        << testing::PrintToString(logs.lines());
    if (c.set_aside) {
      EXPECT_EQ(read_text(aside[0]), bytes);
    }
  }
}

// A damaged records file (read, but no object) is moved aside, bytes unchanged, before the next entry is
// written: the entries it held are never replaced by a file with less.
TEST(FinishedRecordsFile, ADamagedFileIsKeptAside) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"not JSON", [](const auto& f) { write_text(f, R"({"m1":{"ended_at":"2026-01-01T00:30:00.000Z",)"); }},
      {"not an object", [](const auto& f) { write_text(f, "[1,2]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir / std::string(kFinishedFileName);
    c.make(file);
    const std::optional<std::string> before =
        std::filesystem::is_regular_file(file) ? read_text(file) : std::nullopt;
    FinishedRecords records(file);
    EXPECT_EQ(records.find("m1"), std::nullopt);
    const FinishedEntry entry{"2026-01-01T00:40:00.000Z", 2, true, false};
    ASSERT_TRUE(records.put("m2", entry));
    EXPECT_EQ(records.find("m2"), entry);
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(kFinishedSetAsidePrefix)) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), before);
    // The new file holds the new entry alone, and is read back as it was written.
    EXPECT_EQ(json::parse(read_text(file).value_or("")).size(), 1u);
  }
}

// A records file that cannot be read now (a folder in its place) is never replaced nor set aside: a write fails
// and keeps its change in memory, a look at another meeting answers the error, and once the file reads again
// the change is written beside what it held.
TEST(FinishedRecordsFile, AFileThatCannotBeReadNowIsLeftAsItIs) {
  test::TempDir dir;
  const auto file = dir / std::string(kFinishedFileName);
  const FinishedEntry kept{"2026-01-01T00:30:00.000Z", 1, false, false, true};
  ASSERT_TRUE(FinishedRecords(file).put("m1", kept));
  std::filesystem::rename(file, dir / "saved.json");
  std::filesystem::create_directories(file / "inside");

  FinishedRecords records(file);
  const FinishedEntry entry{"2026-01-01T00:40:00.000Z", 2, true, false};
  EXPECT_FALSE(records.put("m2", entry));
  EXPECT_EQ(records.find("m2"), entry);
  EXPECT_FALSE(records.find("m1").has_value());
  EXPECT_TRUE(std::filesystem::exists(file / "inside"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kFinishedSetAsidePrefix)) << e.path();

  std::filesystem::remove_all(file);
  std::filesystem::rename(dir / "saved.json", file);
  EXPECT_TRUE(records.flush());
  FinishedRecords again(file);
  EXPECT_EQ(again.find("m1"), kept);
  EXPECT_EQ(again.find("m2"), entry);
}

// A copy an earlier run set aside with entries that can be read keeps counting: its entries are found, and come
// into the file at its next write, the copy going then. A damaged copy is left as it is.
TEST(FinishedRecordsFile, EntriesOfASetAsideCopyKeepCounting) {
  test::TempDir dir;
  const auto file = dir / std::string(kFinishedFileName);
  const FinishedEntry newer{"2026-01-01T00:30:00.000Z", 3, false, false, true};
  const auto copy = [&](const char* ms) {
    return dir / fmt::format("{}{}{}", kFinishedSetAsidePrefix, ms, kFinishedSetAsideSuffix);
  };
  write_text(copy("1000"), R"({"a":{"done":true,"ended_at":"2026-01-01T00:20:00.000Z","lines":4,"notes":false,)"
                           R"("sent":true}})");
  write_text(copy("2000"), R"({"a":{"done":false,"ended_at":"2026-01-01T00:30:00.000Z","lines":3,"notes":false,)"
                           R"("sent":true}})");
  write_text(copy("3000"), "{damaged");
  ASSERT_TRUE(FinishedRecords(file).put("b", FinishedEntry{"2026-01-01T00:40:00.000Z", 1, true, false}));

  FinishedRecords records(file);
  EXPECT_EQ(records.find("a"), newer);
  ASSERT_TRUE(records.put("c", FinishedEntry{"2026-01-01T00:50:00.000Z", 2, true, false}));
  EXPECT_FALSE(std::filesystem::exists(copy("1000")));
  EXPECT_FALSE(std::filesystem::exists(copy("2000")));
  EXPECT_EQ(read_text(copy("3000")), "{damaged");
  EXPECT_EQ(json::parse(read_text(file).value_or("")).size(), 3u);
  EXPECT_EQ(records.find("a"), newer);
  records.remove("a");
  EXPECT_EQ(records.find("a"), std::nullopt);
}

// An entry keeps what a later finish needs: whether its lines went through and the lines the library refused.
TEST(FinishedRecordsFile, AnEntryReadsBackWhole) {
  test::TempDir dir;
  FinishedRecords records(dir / std::string(kFinishedFileName));
  const FinishedEntry entry{
      "2026-01-01T00:40:00.000Z", 3, true, false, false,
      {{"c", 3000, 3500, "text c", "room", std::nullopt, "Bo", "s2"},
       {"d", 4000, 4600, "text d", "system", "en", std::nullopt, std::nullopt}}};
  ASSERT_TRUE(records.put("m", entry));
  EXPECT_EQ(FinishedRecords(dir / std::string(kFinishedFileName)).find("m"), entry);
  // A record written before the flag existed says nothing of the lines: they count as not sent.
  write_text(dir / std::string(kFinishedFileName),
             R"({"old":{"done":false,"ended_at":"2026-01-01T00:40:00.000Z","lines":3,"notes":true}})");
  EXPECT_EQ(records.find("old"), (FinishedEntry{"2026-01-01T00:40:00.000Z", 3, true, false, false}));
}

}  // namespace
}  // namespace brunq::recorder
