// What `start_meeting` settles before the recorder starts: the folder chosen from the service's list, and the
// title, series and folder taken from the signed-in user's cached calendar events, against the stand-in service.
#include "commands/start_meeting.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "awareness/awareness_state.h"
#include "awareness/calendar_event.h"
#include "base/time.h"
#include "core/app_state.h"
#include "core/config.h"
#include "standin/standin.h"
#include "store/preferences_cache.h"
#include "support/signed_in.h"
#include "support/temp_dir.h"

namespace brunq::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using standin::Auth;
using standin::Reply;

// Builds one entry of the folder list. The defaults describe a folder that can be chosen, with
// `archived_at` present but null, so a case passes only what it wants to differ.
json folder(const char* id, bool owner, json uids, json can_file = {{"available", true}},
            json archived = nullptr) {
  return {{"id", id}, {"is_owner", owner}, {"archived_at", std::move(archived)}, {"can_file", std::move(can_file)},
          {"calendar_uids", std::move(uids)}};
}

// To be a candidate, a folder must list the uid, not be archived and have `can_file.available`
// equal to the boolean true. Among the candidates an owned one is preferred, otherwise the first
// in list order is taken.
TEST(ChooseFolder, Table) {
  const json uid = json::array({"uid-1"});
  // The helper writes `archived_at` as null. Erasing the key covers the other form, where it is
  // absent, and both count as not archived.
  json no_archived_member = folder("f-plain", false, uid);
  no_archived_member.erase("archived_at");
  // This folder is owned and comes first in its case, so it is the one picked. Its id cannot be
  // returned as text, and the result is then none: the search does not go on to the owned `f-2`
  // behind it.
  json numeric_id = folder("x", true, uid);
  numeric_id["id"] = 7;
  struct Case {
    const char* what;
    json folders;
    std::optional<std::string> chosen;
  } cases[] = {
      {"none lists the uid", json::array({folder("f-1", true, json::array({"other"}))}), std::nullopt},
      {"two not owned: the first", json::array({folder("f-1", false, uid), folder("f-2", false, uid)}), "f-1"},
      {"the second owned: the second", json::array({folder("f-1", false, uid), folder("f-2", true, uid)}), "f-2"},
      {"an owned folder without the uid is no candidate",
       json::array({folder("f-1", true, json::array({"uid-2"})), folder("f-2", false, uid)}), "f-2"},
      {"archived never", json::array({folder("f-1", true, uid, {{"available", true}}, "2030-01-01T00:00:00Z")}),
       std::nullopt},
      {"can_file false never", json::array({folder("f-1", true, uid, {{"available", false}})}), std::nullopt},
      {"can_file without available never", json::array({folder("f-1", true, uid, json::object())}), std::nullopt},
      {"can_file available 1 is not true", json::array({folder("f-1", true, uid, {{"available", 1}})}), std::nullopt},
      {"is_owner 1 is not true: the first",
       json::array({folder("f-1", false, uid), [&] {
                      // The helper takes a bool, so the number has to be patched in afterwards.
                      // With 1 not counting as owned, neither folder is owned and the first one
                      // wins.
                      json f = folder("f-2", false, uid);
                      f["is_owner"] = 1;
                      return f;
                    }()}),
       "f-1"},
      {"archived_at absent is fine", json::array({no_archived_member}), "f-plain"},
      {"the uid compared byte for byte", json::array({folder("f-1", true, json::array({"UID-1"}))}), std::nullopt},
      {"non-objects and a uid that is a number are skipped",
       json::array({"f-0", 3, folder("f-1", true, json::array({1})), folder("f-2", false, uid)}), "f-2"},
      {"the chosen folder's id is not a text", json::array({numeric_id, folder("f-2", true, uid)}), std::nullopt},
      {"not a list", json{{"folders", json::array({folder("f-1", true, uid)})}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_folder(c.folders, "uid-1"), c.chosen) << c.what;
}

constexpr std::string_view kStartApp = "io.brunq.test";
// The fixture's wall clock returns this same moment, and event times are offsets from it, so the
// distance to a meeting does not depend on when the test runs.
const base::SystemTime kNow = *base::parse_rfc3339("2030-01-07T09:00:00Z");

// `start` is relative to `kNow` and may be negative for an event already running: -2400s with a
// length of 3600s gives 08:20 to 09:20, seen from 09:00. Without a uid the `ical_uid` key is left
// out rather than set to null.
json event_json(const char* id, std::chrono::seconds start, std::optional<std::string> uid, bool recurring = false,
                std::chrono::seconds length = 1800s) {
  json e = {{"id", id},
            {"title", "Planning"},
            {"start_at", base::format_rfc3339(kNow + start)},
            {"end_at", base::format_rfc3339(kNow + start + length)},
            {"join_url", "https://meet.example.com/abc"},
            {"is_recurring", recurring}};
  if (uid) e["ical_uid"] = *uid;
  return e;
}

class SettleStartRequest : public testing::Test {
 protected:
  void SetUp() override {
    store::reset_preferences_cache_for_tests();
    // The order matters: the sign-in is built on the started service, and the state then takes its
    // client from the sign-in.
    service_.start();
    signed_in_.emplace(service_, kStartApp, "user-1");
    state_ = std::make_shared<core::AppState>(core::AppConfig{}, signed_in_->client(), std::nullopt);
    // Only the wall clock is filled in, so these cases rest on calendar time alone.
    state_->awareness = std::make_shared<awareness::AwarenessState>(
        awareness::Clock{.wall = [] { return kNow; }, .monotonic = {}, .sleep = {}});
  }
  void TearDown() override {
    signed_in_.reset();
    store::reset_preferences_cache_for_tests();
  }

  // Replaces the whole cache under its mutex. The events go through `read_events`, so the cases
  // also depend on how the JSON is parsed, and `owner` decides whose calendar it is.
  void cache(const std::string& owner, const json& events) {
    std::lock_guard g(state_->awareness->calendar_mutex);
    state_->awareness->calendar_cache = awareness::AwarenessState::CalendarCache{owner, awareness::read_events(events)};
  }
  // Runs the coroutine to its end on a private `io_context` and hands back the finished request.
  recorder::StartRequest settle(StartMeetingArgs args) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, settle_start_request(*state_, std::move(args)), boost::asio::use_future);
    io.run();
    return f.get();
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so `dir_` must stay above the two variables that
  // take their paths from it.
  test::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").c_str()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
  standin::Standin service_;
  std::optional<test::SignedIn> signed_in_;
  std::shared_ptr<core::AppState> state_;
};

TEST_F(SettleStartRequest, CalendarMatchAndFolderTable) {
  // The owned folder comes second, so getting `f-mine` shows that ownership decided and not the
  // order of the list.
  const json owned_and_not =
      json::array({folder("f-shared", false, json::array({"uid-1"})), folder("f-mine", true, json::array({"uid-1"}))});
  // An event starting at 09:04 matches and one at 09:06 does not, while a running event still
  // matches with 20 minutes left. Title, folder and series are settled separately: the title needs
  // only a match, the series also a recurring event, and the folder a uid and a usable list.
  struct Case {
    const char* what;
    std::optional<std::string> owner;  // none: nothing cached
    json events;
    Reply folders;
    StartMeetingArgs args;
    // An empty optional means the request must leave that field unset.
    std::optional<std::string> title, folder_id, series_uid;
    // Tells apart a list that was asked for and gave no folder (1) from one that was not asked for
    // (0), which the folder id alone cannot show.
    std::size_t folder_requests;
  } cases[] = {
      {"nothing cached", std::nullopt, json::array(), Reply::with_json(200, {{"data", owned_and_not}}), {},
       std::nullopt, std::nullopt, std::nullopt, 0},
      {"another user's cache", "user-2", json::array({event_json("e", 240s, "uid-1")}),
       Reply::with_json(200, {{"data", owned_and_not}}), {}, std::nullopt, std::nullopt, std::nullopt, 0},
      {"4 minutes ahead, recurring: title, series and the owned folder", "user-1",
       json::array({event_json("e", 240s, "uid-1", true)}), Reply::with_json(200, {{"data", owned_and_not}}), {},
       "Planning", "f-mine", "uid-1", 1},
      {"a given title is kept; a single event has no series", "user-1", json::array({event_json("e", 240s, "uid-1")}),
       Reply::with_json(200, {{"data", owned_and_not}}), {.title = "Mine"}, "Mine", "f-mine", std::nullopt, 1},
      {"6 minutes ahead: no match", "user-1", json::array({event_json("e", 360s, "uid-1")}),
       Reply::with_json(200, {{"data", owned_and_not}}), {}, std::nullopt, std::nullopt, std::nullopt, 0},
      {"running for 40 minutes, 20 to go: a match", "user-1",
       json::array({event_json("e", -2400s, "uid-1", false, 3600s)}),
       Reply::with_json(200, {{"data", owned_and_not}}), {}, "Planning", "f-mine", std::nullopt, 1},
      {"no uid: the title, no folder list asked", "user-1", json::array({event_json("e", 60s, std::nullopt)}),
       Reply::with_json(200, {{"data", owned_and_not}}), {}, "Planning", std::nullopt, std::nullopt, 0},
      {"a failed folder list: no folder, the title stays", "user-1", json::array({event_json("e", 60s, "uid-1")}),
       Reply::with_json(503, {{"message", "down"}}), {}, "Planning", std::nullopt, std::nullopt, 1},
      {"a folder list that is not a list", "user-1", json::array({event_json("e", 60s, "uid-1")}),
       Reply::with_json(200, {{"data", {{"id", "f-1"}}}}), {}, "Planning", std::nullopt, std::nullopt, 1},
      {"a voice note asks nothing", "user-1", json::array({event_json("e", 60s, "uid-1", true)}),
       Reply::with_json(200, {{"data", owned_and_not}}), {.kind = "voice_note"}, std::nullopt, std::nullopt,
       std::nullopt, 0},
      {"a kind that differs in case is a meeting", "user-1", json::array({event_json("e", 60s, "uid-1", true)}),
       Reply::with_json(200, {{"data", owned_and_not}}), {.kind = "Voice_Note"}, "Planning", "f-mine", "uid-1", 1},
  };
  // One service and one state serve the whole table, so the log, the route and the cache are set
  // anew for every case.
  for (auto& c : cases) {
    service_.clear_log();
    service_.route("GET", "/v1/folders", c.folders, Auth::access);
    {
      // The lock gets a scope of its own because `cache` takes the same mutex right after it.
      std::lock_guard g(state_->awareness->calendar_mutex);
      state_->awareness->calendar_cache.reset();
    }
    if (c.owner) cache(*c.owner, c.events);
    // The comparison is exact: "Voice_Note" is a meeting, and so is a missing kind, since an empty
    // optional does not equal a filled one.
    const bool voice_note = c.args.kind == std::optional<std::string>("voice_note");
    recorder::StartRequest request = settle(c.args);
    EXPECT_EQ(request.title, c.title) << c.what;
    EXPECT_EQ(request.folder_id, c.folder_id) << c.what;
    EXPECT_EQ(request.series_uid, c.series_uid) << c.what;
    EXPECT_EQ(request.voice_note, voice_note) << c.what;
    EXPECT_EQ(service_.count("GET", "/v1/folders"), c.folder_requests) << c.what;
  }
}

}  // namespace
}  // namespace brunq::commands
